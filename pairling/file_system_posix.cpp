#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pairling/file_system.h"

struct open_directory {
  int fd;
};

void directory_closer::operator()(open_directory* dir) const {
  close(dir->fd);
  delete dir;
}

namespace {

// Owns one file descriptor.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a late write error is seen. Returns false when close reports one.
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Errors with which a fast copy path says it cannot serve this pair of files at all.
bool means_not_supported(int error) {
  switch (error) {
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOTTY:
    case EXDEV:
    case EINVAL:
    case EBADF:
    case EPERM:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool copy_by_read_write(int in, int out) {
  std::vector<char> buffer(std::size_t{256} * 1024);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

// Copies all of in (at offset 0) to the empty file out, cheapest way first: sharing the blocks
// (copy-on-write file systems), then a copy inside the kernel, then through a buffer. A slower
// way is tried only while nothing has been written.
bool copy_data(int in, int out) {
  if (ioctl(out, FICLONE, in) == 0) return true;
  if (!means_not_supported(errno)) return false;

  bool copied_any = false;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some file systems report files with content as empty here; only a buffered read tells.
      return copied_any || copy_by_read_write(in, out);
    }
    if (errno == EINTR) continue;
    if (copied_any || !means_not_supported(errno)) return false;
    return copy_by_read_write(in, out);
  }
}

// Whether files opened with O_TMPFILE can be given a name through /proc, where unnamed files can
// be made at all.
bool can_link_unnamed_files() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// A file being written under no name or a temporary one, removed unless published.
struct temp_file {
  int dir_fd;
  unique_fd fd;
  std::string name;  // empty for an unnamed file

  temp_file(int dir, int file, std::string temp_name)
      : dir_fd(dir), fd(file), name(std::move(temp_name)) {}
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file() {
    if (!name.empty()) unlinkat(dir_fd, name.c_str(), 0);
  }
};

// Makes a new empty file in dir that nobody else can have opened: unnamed where the system
// allows, otherwise under a fresh name that never ends in ".szs". Returns false on failure.
bool make_temp_file(int dir_fd, std::unique_ptr<temp_file>& temp) {
  if (can_link_unnamed_files()) {
    const int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp = std::make_unique<temp_file>(dir_fd, fd, std::string());
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        ".pairling-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp = std::make_unique<temp_file>(dir_fd, fd, std::move(name));
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the finished temporary file the name target, failing rather than replacing an entry.
copy_outcome publish(temp_file& temp, const std::string& target) {
  int result;
  if (temp.name.empty()) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(temp.fd.get());
    result = linkat(AT_FDCWD, proc_path.c_str(), temp.dir_fd, target.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    if (!temp.fd.close_checked()) return copy_outcome::failed;
    result = linkat(temp.dir_fd, temp.name.c_str(), temp.dir_fd, target.c_str(), 0);
    if (result != 0 && errno != EEXIST) {
      // File systems without hard links can still rename without replacing.
      result =
          renameat2(temp.dir_fd, temp.name.c_str(), temp.dir_fd, target.c_str(), RENAME_NOREPLACE);
      if (result == 0) temp.name.clear();
    }
  }
  if (result == 0) return copy_outcome::copied;
  return errno == EEXIST ? copy_outcome::target_exists : copy_outcome::failed;
}

}  // namespace

directory_handle open_directory_at(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return directory_handle(new open_directory{fd});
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

copy_outcome copy_file(open_directory& dir, const std::string& source, const std::string& target) {
  // Look before opening: opening a device or a FIFO can block or act on the device.
  struct stat info;
  if (fstatat(dir.fd, source.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
    return copy_outcome::failed;
  }
  const unique_fd in(openat(dir.fd, source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // The entry may have been swapped for something else since the look.
  if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return copy_outcome::failed;

  std::unique_ptr<temp_file> temp;
  if (!make_temp_file(dir.fd, temp)) return copy_outcome::failed;
  if (!copy_data(in.get(), temp->fd.get()) || fchmod(temp->fd.get(), info.st_mode & 0777) != 0) {
    return copy_outcome::failed;
  }
  return publish(*temp, target);
}
