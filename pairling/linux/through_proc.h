#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "pairling/posix/unique_fd.h"

// Reaching an open file through /proc: to name a file made with O_TMPFILE, and to open for
// reading a file held by an O_PATH descriptor; and reading what /proc tells of the machine.

// Whether a descriptor's file can be reached through /proc (it is mounted, and this process's).
inline bool can_reach_files_through_proc() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The path through /proc of the file open as fd.
inline std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The text of the small file at path in /proc (its first 8 KiB) without the newlines that end it,
// or nothing where it cannot be opened or read.
inline std::optional<std::string> read_proc_text(const char* path) {
  const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(8192, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}
