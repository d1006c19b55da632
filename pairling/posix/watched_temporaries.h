#pragma once

#include <string_view>

// Marks name, a temporary file in the directory dir_fd open as fd, as one to remove if the run is
// interrupted: closed first, since some network file systems' clients write a file on its close
// (and would bring back one removed while open) or refuse to remove one that is open. Returns the
// mark for forget_temporary, or -1 when the file cannot be marked.
int watch_temporary(int dir_fd, int fd, std::string_view name);

// Tells a mark of watch_temporary that its file is closed (nothing for -1).
void temporary_closed(int mark);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);
