#pragma once

#include <string>

#include "pairling/folder.h"
#include "pairling/posix/temporaries.h"

// Giving a whole copy its partner's name.

// folder::name, where links_refused is set once the file system refuses to link a temporary to
// its partner's name for a reason that holds for the run: no later copy tries. A copy linked from
// a run folder keeps its temporary name there, for the caller to remove.
name_outcome publish(temporary& copy, const std::string& target, bool& links_refused);
