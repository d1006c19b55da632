#pragma once

#include <unistd.h>

#include <string>

// Reaching an open file through /proc: to name a file made with O_TMPFILE, and to open for
// reading a file held by an O_PATH descriptor.

// Whether a descriptor's file can be reached through /proc (it is mounted, and this process's).
inline bool can_reach_files_through_proc() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The path through /proc of the file open as fd.
inline std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
