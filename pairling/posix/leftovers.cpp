#include "pairling/posix/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "pairling/temporary_name.h"

namespace {

// Whether the temporary file info, made on another machine, has been left as it is for a day: a
// run there that still used it would have written to it since.
bool unchanged_for_a_day(const struct stat& info) {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  const std::time_t now = std::time(nullptr);
  return now - info.st_mtim.tv_sec > day && now - info.st_ctim.tv_sec > day;
}

}  // namespace

void remove_leftover(int dir_fd, const std::string& name) {
  std::string host;
  std::uint64_t pid = 0;
  if (!read_temporary_name(name, host, pid)) return;
  // Only what this user's run made: a regular file. One with another name too is a partner
  // whose run was killed between linking it and removing the temporary name; removing that name
  // frees and changes no data.
  struct stat info;
  if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    return;
  }
  // A number past any process ID is no process's (and kill would take it for a group).
  const bool dead = host == this_host_mark()
                        ? pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
                              (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                        : unchanged_for_a_day(info);
  if (dead) unlinkat(dir_fd, name.c_str(), 0);
}
