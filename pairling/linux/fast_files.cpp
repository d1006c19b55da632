#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pairling/linux/result.h"
#include "pairling/posix/fast.h"

// Linux: a source's path met one entry at a time, each held as it is looked at, and a file opened
// only once it is known to be a regular one (O_PATH, reopened through /proc), files without a name
// until they are complete (O_TMPFILE, named through /proc), copy-on-write clones (FICLONERANGE),
// copies inside the kernel (copy_file_range) and renames that never replace (renameat2).

namespace {

// Whether a descriptor's file can be reached through /proc: to name a file made with O_TMPFILE,
// and to open for reading a file held by an O_PATH descriptor.
bool can_reach_files_through_proc() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

fast_result fast_make_unnamed_file(int dir_fd, mode_t mode, int& fd) {
  if (!can_reach_files_through_proc()) return fast_result::not_served;
  fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  return result_of(fd >= 0 ? 0 : -1);
}

int fast_link_unnamed_file(int fd, int dir_fd, const char* target) {
  return linkat(AT_FDCWD, proc_path_of(fd).c_str(), dir_fd, target, AT_SYMLINK_FOLLOW);
}

fast_result fast_meet_entry(int dir_fd, const char* name, struct stat& info, int& fd,
                            std::string& target) {
  if (!can_reach_files_through_proc()) return fast_result::not_served;
  // An O_PATH descriptor holds the entry without opening it: nothing of a device acts yet, and a
  // link is held as itself, so that the target read is that of the link looked at.
  const int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return fast_result::failed;
  int error = EINVAL;
  if (fstat(path_fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    fd = path_fd;
    return fast_result::done;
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
  return error == 0 ? fast_result::done : fast_result::failed;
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

namespace {

// The name of a file's access ACL, and the parts of its form (little-endian): a version, then
// entries of a tag, the permissions granted (rwx, as in a mode) and a user or group ID.
constexpr const char* access_acl = "system.posix_acl_access";
constexpr std::uint32_t acl_version = 2;
constexpr std::size_t acl_header_bytes = 4;
constexpr std::size_t acl_entry_bytes = 8;
constexpr std::uint16_t acl_group_obj = 0x04;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Reads the access ACL of fd into acl. Returns false where it has none, or the file system keeps
// none; sets readable to false where it has one that cannot be read.
bool read_access_acl(int fd, std::vector<unsigned char>& acl, bool& readable) {
  readable = true;
  acl.resize(4096);
  ssize_t n = fgetxattr(fd, access_acl, acl.data(), acl.size());
  if (n < 0 && errno == ERANGE) {
    n = fgetxattr(fd, access_acl, nullptr, 0);
    if (n > 0) {
      acl.resize(static_cast<std::size_t>(n));
      n = fgetxattr(fd, access_acl, acl.data(), acl.size());
    }
  }
  if (n < 0) {
    if (errno == ENODATA || means_not_supported(errno)) return false;
    readable = false;
    return true;
  }
  acl.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

mode_t fast_bits_granted(int fd, mode_t mode) {
  // Group bits of none leave nothing to narrow, and need no look at the ACL.
  if ((mode & S_IRWXG) == 0) return mode;
  std::vector<unsigned char> acl;
  bool readable = true;
  if (!read_access_acl(fd, acl, readable)) return mode;
  const mode_t others = mode & ~static_cast<mode_t>(S_IRWXG);
  if (!readable || acl.size() < acl_header_bytes ||
      (acl.size() - acl_header_bytes) % acl_entry_bytes != 0 ||
      little_endian(acl.data(), 4) != acl_version) {
    return others;
  }
  for (std::size_t at = acl_header_bytes; at < acl.size(); at += acl_entry_bytes) {
    if (little_endian(acl.data() + at, 2) != acl_group_obj) continue;
    const auto group_obj = static_cast<mode_t>(little_endian(acl.data() + at + 2, 2) & 07);
    // The mode's group bits are the ACL's mask, which limits what the group's entry grants.
    return others | (mode & (group_obj << 3));
  }
  return others;
}

void fast_drop_access_acl(int fd) {
  // Nothing to drop where there is none (ENODATA) or the file system keeps none (FAT, most FUSE
  // drivers refuse).
  (void)fremovexattr(fd, "system.posix_acl_access");
}

fast_result fast_clone(int in, int out, off_t size) {
  // A range that ends short of in's end must end on a block's: a source grown past an unaligned
  // size is refused here, and copied, no further than size, the other way.
  file_clone_range range{};
  range.src_fd = in;
  range.src_length = static_cast<std::uint64_t>(size);
  return result_of(ioctl(out, FICLONERANGE, &range));
}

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
