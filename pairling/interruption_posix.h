#pragma once

#include <string_view>

// Marks name, a temporary file in the directory dir_fd, as one to remove if the run is
// interrupted. Returns the mark for forget_temporary, or -1 when the file cannot be marked.
int watch_temporary(int dir_fd, std::string_view name);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);
