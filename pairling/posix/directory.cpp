#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pairling/file_system.h"
#include "pairling/posix/open_directory.h"

// The directory itself: opening and listing it, looking up a name, and flushing its entries.

void directory_closer::operator()(open_directory* dir) const {
  close(dir->fd);
  delete dir;
}

directory_handle open_directory_at(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* dir = new open_directory;
  dir->fd = fd;
  return directory_handle(dir);
}

bool read_entry_names(open_directory& dir, std::vector<std::string>& names) {
  const int fd = dup(dir.fd);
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

bool name_taken(open_directory& dir, const std::string& name) {
  struct stat info;
  return fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool make_names_durable(open_directory& dir) {
  if (fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return false;
  }
  // XFS answers a directory's flush with success once it has shut down (a dying disk, a forced
  // shutdown), having dropped the names the flush was for; a look at the directory then fails.
  struct stat info;
  return fstat(dir.fd, &info) == 0;
}
