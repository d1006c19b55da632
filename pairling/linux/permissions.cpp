#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pairling/linux/result.h"
#include "pairling/posix/native.h"

// Linux: what an access ACL grants, read from its extended attribute, and the ACL a new file took
// from its folder's default one, dropped.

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
    if (errno == ENODATA || hands_on_to_the_next_way(errno)) return false;
    readable = false;
    return true;
  }
  acl.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

mode_t native_bits_granted(int fd, mode_t mode) {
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

void native_drop_access_acl(int fd) {
  // Nothing to drop where there is none (ENODATA) or the file system keeps none (FAT, most FUSE
  // drivers refuse). A run's copies are all made on its folder's file system, so one that refused
  // is asked no more: through FUSE each refusal is a call to the driver (smbnetfs: 100 a run of
  // 100 archives).
  static bool refused = false;
  if (refused) return;
  if (fremovexattr(fd, access_acl) != 0 && refused_for_the_run(errno)) refused = true;
}
