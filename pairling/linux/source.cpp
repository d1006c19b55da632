#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pairling/linux/result.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: a source's path met one entry at a time, each held as it is looked at, and a file opened
// only once it is known to be a regular one (O_PATH, reopened through /proc); a file of a pseudo
// file system told by its file system's type.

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

bool native_is_pseudo_file(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x73636673:  // securityfs
    case 0xcafe4a11:  // bpf
    case 0x62656570:  // configfs
    case 0x6165676c:  // pstore
    case 0xde5e81e4:  // efivarfs
    case 0xf97cff8c:  // selinuxfs
    case 0x43415d53:  // smackfs
    case 0x65735543:  // fusectl
    case 0x42494e4d:  // binfmt_misc
    case 0x1cd1:      // devpts
    case 0x6e736673:  // nsfs
      return true;
    default:
      return false;
  }
}
