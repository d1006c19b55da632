#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "pairling/file_system.h"
#include "pairling/open_directory_posix.h"
#include "pairling/temporary_name.h"

// The lock is flock's, which local file systems and FUSE drivers take alike (the kernel keeps it
// for a FUSE driver that does not); where a file system refuses it, runs there go on without.
// Runs take turns: on a share that can neither link nor rename without replacing, two runs at
// once could each name, and report, the same partner.

namespace {

// Whether the temporary file info, made on another machine, has been left as it is for a day: a
// run there that still used it would have written to it since.
bool unchanged_for_a_day(const struct stat& info) {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  const std::time_t now = std::time(nullptr);
  return now - info.st_mtim.tv_sec > day && now - info.st_ctim.tv_sec > day;
}

}  // namespace

const std::string& this_host_mark() {
  static const std::string mark = [] {
    char name[256] = {};
    // Without a name, every machine is the same one: its temporaries are never taken for a
    // dead run's unless that run's process is gone here.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return host_mark(name);
  }();
  return mark;
}

bool lock_directory(open_directory& dir) {
  int result;
  do {
    result = flock(dir.fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  dir.locked = result == 0;
  return dir.locked;
}

void remove_leftover(open_directory& dir, const std::string& name) {
  std::string host;
  std::uint64_t pid = 0;
  if (!dir.locked || !read_temporary_name(name, host, pid)) return;
  // Only what this user's run made, as it made it: a regular file, linked nowhere else.
  struct stat info;
  if (fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1 || info.st_uid != geteuid()) {
    return;
  }
  const bool dead = host == this_host_mark()
                        ? kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH
                        : unchanged_for_a_day(info);
  if (dead) unlinkat(dir.fd, name.c_str(), 0);
}
