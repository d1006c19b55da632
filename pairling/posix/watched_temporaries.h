#pragma once

#include <string_view>

// Marks the temporary name in dir_fd, open as fd, to be closed then removed on an interruption (a
// share's client would bring back a file removed while open). The mark, or -1.
int watch_temporary(int dir_fd, int fd, std::string_view name);

// Marks the folder name in dir_fd, which holds temporaries, to be removed on an interruption
// once they are. The mark, or -1.
int watch_run_folder(int dir_fd, std::string_view name);

// Tells a mark of watch_temporary that its file is closed (nothing for -1).
void temporary_closed(int mark);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);
