#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pairling/linux/result.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: a source's path met one entry at a time, each held as it is looked at, and a file opened
// only once it is known to be a regular one (O_PATH, reopened through /proc).

native_result native_meet_entry(int dir_fd, const char* name, struct stat& info, int& fd,
                                std::string& target) {
  if (!can_reach_files_through_proc()) return native_result::not_served;
  // An O_PATH descriptor holds the entry without opening it: nothing of a device acts yet, and a
  // link is held as itself, so that the target read is that of the link looked at.
  const int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return native_result::failed;
  int error = EINVAL;
  if (fstat(path_fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    fd = path_fd;
    return native_result::done;
  } else if (S_ISLNK(info.st_mode)) {
    char link[PATH_MAX];
    const ssize_t length = readlinkat(path_fd, "", link, sizeof link);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof link) {
      target.assign(link, static_cast<std::size_t>(length));
      error = 0;
    }
  } else if (S_ISREG(info.st_mode)) {
    // Reopened through /proc: the same file, whatever the name leads to by now.
    fd = open(proc_path_of(path_fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    error = fd >= 0 ? 0 : errno;
  }
  close(path_fd);
  errno = error;
  return error == 0 ? native_result::done : native_result::failed;
}
