#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "pairling/posix/fast.h"
#include "pairling/posix/open_directory.h"
#include "pairling/temporary_name.h"

// POSIX systems' runs do not take turns: a leftover is removed only once it is proven to be a
// dead run's, and publishing never replaces a name, but for the one way that looks before it
// renames, which holds the directory's lock (flock's) for that moment.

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
    std::string identity;
    if (!fast_process_space(identity)) {
      // Nothing tells which processes this run's PID is among: a mark of its own, so that no
      // run takes its temporaries for a dead run's until they are left unchanged for a day.
      std::uint64_t random = 0;
      if (getentropy(&random, sizeof random) != 0) {
        random = static_cast<std::uint64_t>(std::time(nullptr));
      }
      identity = "run " + std::to_string(getpid()) + ' ' + std::to_string(random);
    }
    return host_mark(identity.empty() ? std::string(name) : name + ('\0' + identity));
  }();
  return mark;
}

bool lock_for_a_moment(int dir_fd) {
  // Held by another run for no more than a look and a rename; by anyone else, perhaps for ever.
  constexpr int tries = 100;
  constexpr timespec pause{0, 10'000'000};
  for (int i = 0; i < tries; ++i) {
    if (flock(dir_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    nanosleep(&pause, nullptr);
  }
  return false;
}

void unlock_after_a_moment(int dir_fd) { flock(dir_fd, LOCK_UN); }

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
