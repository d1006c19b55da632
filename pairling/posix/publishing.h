#pragma once

#include <string>

#include "pairling/folder.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/temporaries.h"

// Giving a whole copy its partner's name.

// The ways of naming the file system has refused for a reason that holds for the run: no later
// copy tries them, which on a share saves a round trip each.
struct ways_refused {
  bool link = false;                      // a link to the partner's name
  bool rename_without_replacing = false;  // the system's rename that never replaces
};

// How a naming went, and the ways refused for the run since, those given included.
struct naming {
  name_outcome outcome;
  ways_refused refused;
};

// folder::name, trying no way in refused. A copy linked from a run folder keeps its temporary
// name there, for the caller to remove; the names in alongside, left so by copies named before,
// are removed while its link is under way where it is linked so, and alongside is then emptied.
naming publish(temporary& copy, const std::string& target, ways_refused refused,
               std::vector<name_in_run_folder>& alongside);
