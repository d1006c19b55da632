#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pairling/posix/open_directory.h"
#include "pairling/posix/unique_fd.h"

// The directory itself: opening and listing it, looking up a name, and flushing its entries.

unique_fd open_directory_at(const std::string& path) {
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool read_entry_names(int dir_fd, std::vector<std::string>& names) {
  const int fd = dup(dir_fd);
  if (fd < 0) return false;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  closedir(stream);
  return ok;
}

bool name_taken(int dir_fd, const std::string& name) {
  struct stat info;
  return fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether errno says that the file system cannot flush what was asked, which is then as durable
// as it makes anything.
bool cannot_flush() { return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP; }

// Flushes the file named name in dir_fd, without following a link or waiting on a FIFO.
bool flush_file_named(int dir_fd, const std::string& name) {
  unique_fd file(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return false;
  const bool flushed = fsync(file.get()) == 0 || cannot_flush();
  return file.close_checked() && flushed;
}

}  // namespace

bool make_names_durable(int dir_fd, bool whole_flush_reaches, std::string& last_named) {
  if (fsync(dir_fd) != 0 && !cannot_flush()) return false;
  // XFS answers a directory's flush with success once it has shut down (a dying disk, a forced
  // shutdown), having dropped the names the flush was for; a look at the directory then fails.
  struct stat info;
  if (fstat(dir_fd, &info) != 0) return false;
  // A share's client may send nothing for a directory's flush (sshfs has no such request), and
  // the names would wait for the server's own commit; the flush of a file named after them,
  // which every client forwards, has the server commit them with it.
  const std::string named = std::move(last_named);
  last_named.clear();
  return whole_flush_reaches || named.empty() || flush_file_named(dir_fd, named);
}
