#include "pairling/source_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include "pairling/file_system_fast.h"

namespace {

// Opens the regular file that source leads to, and sets maybe_link to whether source may be a
// symbolic link. Where the system cannot open a file without acting on it first, it is looked at
// before it is opened: a device or a FIFO swapped in between the two is then opened (never read),
// which only the system's own way rules out.
unique_fd open_regular_file(int dir_fd, const std::string& source, bool& maybe_link) {
  int fd = -1;
  maybe_link = true;
  switch (fast_open_regular_file(dir_fd, source.c_str(), fd, maybe_link)) {
    case fast_result::done:
      return unique_fd(fd);
    case fast_result::failed:
      return unique_fd();
    case fast_result::not_served:
      break;
  }
  struct stat info;
  if (fstatat(dir_fd, source.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return unique_fd();
  return unique_fd(openat(dir_fd, source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace

unique_fd open_source(int dir_fd, const std::string& source, struct stat& info) {
  bool maybe_link = true;
  unique_fd in = open_regular_file(dir_fd, source, maybe_link);
  if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      fast_is_pseudo_file(in.get())) {
    return unique_fd();
  }
  // The entry itself was opened, and it is no link.
  if (!maybe_link) return in;
  // Looked at after the open, so that an entry swapped for a link meanwhile is seen: it is then
  // a link, or no longer the file opened.
  struct stat entry;
  if (fstatat(dir_fd, source.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return unique_fd();
  if (S_ISLNK(entry.st_mode)) {
    // Somebody else's link would let them read through the rights of whoever runs the program.
    if (entry.st_uid != geteuid() && entry.st_uid != info.st_uid) return unique_fd();
  } else if (entry.st_dev != info.st_dev || entry.st_ino != info.st_ino) {
    return unique_fd();
  }
  return in;
}
