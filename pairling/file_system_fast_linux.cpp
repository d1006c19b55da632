#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pairling/file_system_fast.h"

// Linux: sources opened only once they are known to be regular files (O_PATH, reopened through
// /proc), files without a name until they are complete (O_TMPFILE, named through /proc),
// copy-on-write clones (FICLONE), copies inside the kernel (copy_file_range), renames that never
// replace (renameat2), and one flush for a whole batch (syncfs).

namespace {

// Errors with which a call says it cannot serve these files or this file system at all.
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
    case EISDIR:
      return true;
    default:
      return false;
  }
}

fast_result result_of(int status) {
  if (status == 0) return fast_result::done;
  return means_not_supported(errno) ? fast_result::not_served : fast_result::failed;
}

// Whether a descriptor's file can be reached through /proc: to name a file made with O_TMPFILE,
// and to open for reading a file held by an O_PATH descriptor.
bool can_reach_files_through_proc() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether syncfs is known to reach the file system of fd: not one served by a process through
// FUSE (exFAT, FAT and NTFS drivers, network shares' clients), which only fsync reaches, nor one
// that cannot be told at all (a share whose connection dropped).
bool syncfs_reaches(int fd) {
  constexpr decltype(statfs::f_type) fuse_magic = 0x65735546;
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type != fuse_magic;
}

}  // namespace

fast_result fast_make_unnamed_file(int dir_fd, int& fd) {
  if (!can_reach_files_through_proc()) return fast_result::not_served;
  fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  return result_of(fd >= 0 ? 0 : -1);
}

int fast_link_unnamed_file(int fd, int dir_fd, const char* target) {
  return linkat(AT_FDCWD, proc_path_of(fd).c_str(), dir_fd, target, AT_SYMLINK_FOLLOW);
}

fast_result fast_open_regular_file(int dir_fd, const char* name, int& fd, bool& through_link) {
  if (!can_reach_files_through_proc()) return fast_result::not_served;
  // An O_PATH descriptor holds the file without opening it: nothing of a device acts yet. The
  // entry itself first, which is the file in the common case.
  int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return fast_result::failed;
  struct stat info;
  bool known = fstat(path_fd, &info) == 0;
  through_link = known && S_ISLNK(info.st_mode);
  if (through_link) {
    close(path_fd);
    path_fd = openat(dir_fd, name, O_PATH | O_CLOEXEC);
    if (path_fd < 0) return fast_result::failed;
    known = fstat(path_fd, &info) == 0;
  }
  if (!known || !S_ISREG(info.st_mode)) {
    close(path_fd);
    errno = EINVAL;
    return fast_result::failed;
  }
  // Reopened through /proc, the same file, whatever the name leads to by now.
  fd = open(proc_path_of(path_fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  const int error = errno;
  close(path_fd);
  errno = error;
  return fd >= 0 ? fast_result::done : fast_result::failed;
}

fast_result fast_clone(int in, int out) { return result_of(ioctl(out, FICLONE, in)); }

fast_result fast_copy_range(int in, int out, off_t offset, off_t length, off_t& copied) {
  off_t in_offset = offset;
  off_t out_offset = offset;
  while (length > 0) {
    const ssize_t n =
        copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(length), 0);
    if (n > 0) {
      copied += n;
      length -= n;
      continue;
    }
    // Some file systems report files with content as empty here; a read tells.
    if (n == 0) return fast_result::not_served;
    if (errno == EINTR) continue;
    return result_of(-1);
  }
  return fast_result::done;
}

fast_result fast_rename_without_replacing(int dir_fd, const char* from, const char* to) {
  return result_of(renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE));
}

fast_result fast_flush_file_system(int dir_fd) {
  // One syncfs commits a whole batch at once, where an fsync per file would commit the journal
  // once per file.
  if (!syncfs_reaches(dir_fd)) return fast_result::not_served;
  return result_of(syncfs(dir_fd));
}
