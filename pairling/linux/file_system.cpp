#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <optional>

#include "pairling/posix/native.h"

// Linux: what kind of file system a file is on, from one table of the kinds the run treats apart,
// each by its magic number (statfs), and what follows from each.

namespace {

enum class kind {
  // A local file system whose one flush of the whole (syncfs) reaches its storage. Not one served
  // by a process through FUSE (exFAT, FAT and NTFS drivers, network shares' clients), which only
  // fsync reaches, nor the kernel's SMB client, which forwards only fsync.
  flushed_whole,
  // A network share's client in the kernel: each call waits a round trip.
  share,
  // Served by a process: a share's client, or a block device's driver (fuseblk: exFAT, NTFS),
  // which has that device's number where a client's mount has none.
  fuse,
  // Files that make up their content as they are read, whatever their size says.
  pseudo,
};

constexpr unsigned long ext4_magic = 0xEF53;  // ext2 and ext3 too
constexpr unsigned long xfs_magic = 0x58465342;
constexpr unsigned long btrfs_magic = 0x9123683E;
constexpr unsigned long f2fs_magic = 0xF2F52010;
constexpr unsigned long nfs_magic = 0x6969;
constexpr unsigned long smb_magic = 0x517B;
constexpr unsigned long cifs_magic = 0xFF534D42;
constexpr unsigned long smb2_magic = 0xFE534D42;
constexpr unsigned long fuse_magic = 0x65735546;
constexpr unsigned long proc_magic = 0x9FA0;
constexpr unsigned long sysfs_magic = 0x62656572;
constexpr unsigned long debugfs_magic = 0x64626720;
constexpr unsigned long tracefs_magic = 0x74726163;
constexpr unsigned long cgroup_magic = 0x27E0EB;
constexpr unsigned long cgroup2_magic = 0x63677270;
constexpr unsigned long securityfs_magic = 0x73636673;
constexpr unsigned long bpf_magic = 0xCAFE4A11;
constexpr unsigned long configfs_magic = 0x62656570;
constexpr unsigned long pstore_magic = 0x6165676C;
constexpr unsigned long efivarfs_magic = 0xDE5E81E4;
constexpr unsigned long selinuxfs_magic = 0xF97CFF8C;
constexpr unsigned long smackfs_magic = 0x43415D53;
constexpr unsigned long fusectl_magic = 0x65735543;
constexpr unsigned long binfmt_misc_magic = 0x42494E4D;
constexpr unsigned long devpts_magic = 0x1CD1;
constexpr unsigned long nsfs_magic = 0x6E736673;

struct known_kind {
  unsigned long magic;
  kind what;
};

constexpr known_kind known_kinds[] = {
    {ext4_magic, kind::flushed_whole},  {xfs_magic, kind::flushed_whole},
    {btrfs_magic, kind::flushed_whole}, {f2fs_magic, kind::flushed_whole},
    {nfs_magic, kind::share},           {smb_magic, kind::share},
    {cifs_magic, kind::share},          {smb2_magic, kind::share},
    {fuse_magic, kind::fuse},           {proc_magic, kind::pseudo},
    {sysfs_magic, kind::pseudo},        {debugfs_magic, kind::pseudo},
    {tracefs_magic, kind::pseudo},      {cgroup_magic, kind::pseudo},
    {cgroup2_magic, kind::pseudo},      {securityfs_magic, kind::pseudo},
    {bpf_magic, kind::pseudo},          {configfs_magic, kind::pseudo},
    {pstore_magic, kind::pseudo},       {efivarfs_magic, kind::pseudo},
    {selinuxfs_magic, kind::pseudo},    {smackfs_magic, kind::pseudo},
    {fusectl_magic, kind::pseudo},      {binfmt_misc_magic, kind::pseudo},
    {devpts_magic, kind::pseudo},       {nsfs_magic, kind::pseudo},
};

// The kind of fd's file system where the table knows it; nothing where it is none of these, or
// cannot be told (a share whose connection dropped).
std::optional<kind> kind_of(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return std::nullopt;
  for (const known_kind& known : known_kinds) {
    if (known.magic == static_cast<unsigned long>(info.f_type)) return known.what;
  }
  return std::nullopt;
}

}  // namespace

bool native_is_pseudo_file(int fd) { return kind_of(fd) == kind::pseudo; }

file_system_kind native_file_system_kind(int dir_fd, const struct stat* dir) {
  const std::optional<kind> what = kind_of(dir_fd);
  const bool client = dir != nullptr && major(dir->st_dev) == 0;
  file_system_kind facts;
  facts.pseudo = what == kind::pseudo;
  facts.whole_flush_reaches = what == kind::flushed_whole;
  facts.network_share = dir != nullptr && (what == kind::share || (what == kind::fuse && client));
  facts.client_in_kernel = what == kind::share;
  // A FUSE driver on a block device takes each write into the device's page cache at once, and
  // the file's write-back returns having paced nothing: only its fsync does. Over FUSE without a
  // device (a share's client) it is left as it is, and so is what cannot be told.
  facts.write_back_paces = what != kind::fuse || dir == nullptr || client;
  return facts;
}
