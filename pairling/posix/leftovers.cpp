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
#include <vector>

#include "pairling/posix/listing.h"
#include "pairling/posix/unique_fd.h"
#include "pairling/temporary_name.h"

namespace {

// Whether the temporary file info, made on another machine, has been left as it is for a day: a
// run there that still used it would have written to it since.
bool unchanged_for_a_day(const struct stat& info) {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  const std::time_t now = std::time(nullptr);
  return now - info.st_mtim.tv_sec > day && now - info.st_ctim.tv_sec > day;
}

// Whether the run pid of the machine host, which made the entry info, is provably gone.
bool run_gone(const std::string& host, std::uint64_t pid, const struct stat& info) {
  // A number past any process ID is no process's (and kill would take it for a group).
  if (host != this_host_mark()) return unchanged_for_a_day(info);
  // This run makes its temporaries after it has cleared the leftovers, so one with its own
  // process ID is a dead run's whose ID came round to it.
  return pid == static_cast<std::uint64_t>(getpid()) ||
         pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
         (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// Whether info is a file of this user's.
bool own_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == geteuid(); }

// Empties and removes the run folder name of dir_fd, seen as seen, of a run gone: only this
// user's temporary files go, and a folder that holds anything else stays.
void remove_run_folder(int dir_fd, const std::string& name, const struct stat& seen,
                       bool from_elsewhere) {
  const unique_fd folder(
      openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  std::vector<std::string> names;
  if (!folder || fstat(folder.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino || opened.st_uid != geteuid() ||
      !read_entry_names(folder.get(), names)) {
    return;
  }
  for (const std::string& file : names) {
    std::string host;
    std::uint64_t pid = 0;
    struct stat info;
    if (read_temporary_name(file, host, pid) &&
        fstatat(folder.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && own_file(info) &&
        (!from_elsewhere || unchanged_for_a_day(info))) {
      unlinkat(folder.get(), file.c_str(), 0);
    }
  }
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_leftover(int dir_fd, const std::string& name) {
  std::string host;
  std::uint64_t pid = 0;
  if (!read_temporary_name(name, host, pid)) return;
  // Only what this user's run made: a regular file, or a run's folder. A file with another name
  // too is a partner whose run was killed between linking it and removing the temporary name;
  // removing that name frees and changes no data.
  struct stat info;
  if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != geteuid() ||
      !run_gone(host, pid, info)) {
    return;
  }
  if (S_ISREG(info.st_mode)) {
    unlinkat(dir_fd, name.c_str(), 0);
  } else if (S_ISDIR(info.st_mode)) {
    remove_run_folder(dir_fd, name, info, host != this_host_mark());
  }
}
