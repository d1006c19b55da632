#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>

#include "pairling/file_system_fast.h"

// Linux: sources opened only once they are known to be regular files (O_PATH, reopened through
// /proc), files without a name until they are complete (O_TMPFILE, named through /proc),
// copy-on-write clones (FICLONE), copies inside the kernel (copy_file_range), renames that never
// replace (renameat2), write-back of a batch's files started together and waited for in pieces
// (sync_file_range), and one flush for a whole small batch where nobody else's data would be
// paid for (syncfs).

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

// Whether syncfs is known to put the data of fd's file system on its storage: local file systems
// only. Not one served by a process through FUSE (exFAT, FAT and NTFS drivers, network shares'
// clients), which only fsync reaches, nor the kernel's SMB client, which forwards only fsync, nor
// one that cannot be told at all (a share whose connection dropped).
bool syncfs_reaches(int fd) {
  constexpr decltype(statfs::f_type) ext4_magic = 0xEF53;  // ext2 and ext3 too
  constexpr decltype(statfs::f_type) xfs_magic = 0x58465342;
  constexpr decltype(statfs::f_type) btrfs_magic = 0x9123683E;
  constexpr decltype(statfs::f_type) f2fs_magic = static_cast<decltype(statfs::f_type)>(0xF2F52010);
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  return info.f_type == ext4_magic || info.f_type == xfs_magic || info.f_type == btrfs_magic ||
         info.f_type == f2fs_magic;
}

// The value in bytes of the field (such as "Dirty:") of the text of /proc/meminfo.
bool meminfo_field(const char* text, const char* field, std::uint64_t& bytes) {
  const char* at = std::strstr(text, field);
  if (at == nullptr) return false;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(at + std::strlen(field), &end, 10);
  if (end == at + std::strlen(field)) return false;
  bytes = static_cast<std::uint64_t>(kib) * 1024;
  return true;
}

// Sets bytes to what the machine holds written but not yet on storage, on any file system.
bool unflushed_bytes(std::uint64_t& bytes) {
  const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof text - 1) break;
  }
  close(fd);
  text[length] = '\0';
  std::uint64_t dirty = 0;
  std::uint64_t writeback = 0;
  if (!meminfo_field(text, "\nDirty:", dirty) || !meminfo_field(text, "\nWriteback:", writeback)) {
    return false;
  }
  bytes = dirty + writeback;
  return true;
}

// A range of a file to write back: length 0 reaches to the end of the file.
struct piece {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t bytes;  // at most this many of this run's bytes
};

// Calls sync_file_range with flags over the range of p.
bool sync_piece(const piece& p, unsigned int flags) {
  while (sync_file_range(p.fd, static_cast<off_t>(p.offset), static_cast<off_t>(p.length), flags) !=
         0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The pieces of file, in order, to f: the whole file in one where this run wrote no more than a
// piece of it, which covers the holes of a sparse file at once.
template <typename F>
bool for_each_piece(const file_to_write_back& file, F&& f) {
  if (file.written <= write_back_piece_bytes) return f(piece{file.fd, 0, 0, file.written});
  for (std::uint64_t offset = 0; offset < file.size; offset += write_back_piece_bytes) {
    const std::uint64_t length = std::min(write_back_piece_bytes, file.size - offset);
    if (!f(piece{file.fd, offset, length, length})) return false;
  }
  return true;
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

fast_result fast_open_regular_file(int dir_fd, const char* name, int& fd, bool& through_link,
                                   std::uint32_t& link_owner) {
  if (!can_reach_files_through_proc()) return fast_result::not_served;
  // An O_PATH descriptor holds the file without opening it: nothing of a device acts yet. The
  // entry itself first, which is the file in the common case.
  int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return fast_result::failed;
  struct stat info;
  bool known = fstat(path_fd, &info) == 0;
  through_link = known && S_ISLNK(info.st_mode);
  if (through_link) {
    // The link is held as it was looked at: its owner is the one the caller judges, and where it
    // leads is read from it, not from the name, which may lead elsewhere by now.
    const struct stat link = info;
    link_owner = link.st_uid;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(path_fd, "", target, sizeof target - 1);
    close(path_fd);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target - 1) {
      errno = EINVAL;
      return fast_result::failed;
    }
    target[length] = '\0';
    path_fd = openat(dir_fd, target, O_PATH | O_CLOEXEC);
    if (path_fd < 0) return fast_result::failed;
    known = fstat(path_fd, &info) == 0;
    // And name is still that link, so that the partner is a copy of what source named.
    struct stat now;
    if (known && (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                  now.st_dev != link.st_dev || now.st_ino != link.st_ino)) {
      known = false;
    }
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

bool fast_is_pseudo_file(int fd) {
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

void fast_drop_access_acl(int fd) {
  // Nothing to drop where there is none (ENODATA) or the file system keeps none (FAT, most FUSE
  // drivers refuse).
  (void)fremovexattr(fd, "system.posix_acl_access");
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

fast_result fast_flush_file_system_alone(int dir_fd, std::uint64_t own_bytes) {
  // One syncfs commits a small batch at once, where a flush per file would flush the device's
  // cache once per file: for many small archives on a fast disk, most of the run's time.
  std::uint64_t unflushed = 0;
  if (!syncfs_reaches(dir_fd) || !unflushed_bytes(unflushed) ||
      !flushing_all_costs_little_more(own_bytes, unflushed)) {
    return fast_result::not_served;
  }
  return result_of(syncfs(dir_fd));
}

fast_result fast_pace_write_back(int fd, std::uint64_t from, std::uint64_t to) {
  // Left to the kernel, a large copy's data is written when it is 30 seconds old, all at once:
  // every call touching that file system then waits behind it (ext4's journal commits with it).
  if (!sync_piece(piece{fd, from, to - from, to - from}, SYNC_FILE_RANGE_WRITE)) {
    return result_of(-1);
  }
  if (from <= write_back_piece_bytes) return fast_result::done;
  const std::uint64_t before = from - write_back_piece_bytes;
  return sync_piece(piece{fd, 0, before, before}, SYNC_FILE_RANGE_WAIT_BEFORE) ? fast_result::done
                                                                               : result_of(-1);
}

fast_result fast_write_back(std::span<const file_to_write_back> files) {
  // Each piece is started, then waited for once a window's worth of later ones is under way. A
  // call that starts a piece can wait for everything under way (ext4's journal commits with the
  // data it orders), and one that waits for a piece for everything ahead of it: the window bounds
  // both, where starting every piece at once would queue a whole large file ahead.
  // A started piece is all under way: finishing it only waits, and takes no part in the journal.
  constexpr unsigned int start = SYNC_FILE_RANGE_WRITE;
  constexpr unsigned int finish = SYNC_FILE_RANGE_WAIT_BEFORE;
  std::deque<piece> under_way;
  std::uint64_t bytes_under_way = 0;
  const auto finish_first = [&] {
    const piece& first = under_way.front();
    if (!sync_piece(first, finish)) return false;
    bytes_under_way -= first.bytes;
    under_way.pop_front();
    return true;
  };
  for (const file_to_write_back& file : files) {
    const bool all_started = for_each_piece(file, [&](const piece& p) {
      while (!under_way.empty() && bytes_under_way + p.bytes > write_back_window_bytes) {
        if (!finish_first()) return false;
      }
      if (!sync_piece(p, start)) return false;
      under_way.push_back(p);
      bytes_under_way += p.bytes;
      return true;
    });
    if (!all_started) return result_of(-1);
  }
  while (!under_way.empty()) {
    if (!finish_first()) return result_of(-1);
  }
  return fast_result::done;
}
