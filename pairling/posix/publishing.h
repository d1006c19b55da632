#pragma once

#include <string>

#include "pairling/folder.h"
#include "pairling/posix/temporaries.h"

// Giving a whole copy its partner's name.

// How a naming went, and whether the file system has refused to link a temporary to its partner's
// name for a reason that holds for the run: no later copy tries, which on a share saves a round
// trip each.
struct naming {
  name_outcome outcome;
  bool links_refused;
};

// folder::name, with no link tried where links_refused. A copy linked from a run folder keeps its
// temporary name there, for the caller to remove.
naming publish(temporary& copy, const std::string& target, bool links_refused);
