#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/system.h"

// A file system of one kind, made in a fresh image file and mounted at a directory: "ext4",
// "xfs" and "btrfs" through a loop device, "tmpfs" in memory, "exfat", "vfat" and "ntfs" through
// their FUSE drivers. Unmounted, and its image removed, when the object goes. Needs root and the
// file system's tools; mounted() says whether it worked.
class disk_image {
 public:
  // With from, the image starts as a copy of that image file (made by pull) instead of empty.
  disk_image(std::string kind, const std::filesystem::path& scratch,
             const std::filesystem::path& from = {});
  ~disk_image();
  disk_image(const disk_image&) = delete;
  disk_image& operator=(const disk_image&) = delete;

  bool mounted() const { return mounted_; }
  // Where the file system is mounted.
  const std::filesystem::path& root() const { return root_; }
  // Puts everything written so far on the image's disk.
  void settle();
  // Stops the file system at once, as a power cut does: what it had not written to its disk,
  // its journal included, is lost. ext4 and XFS only. Returns false where it cannot.
  bool cut_power();
  // Unmounts and mounts the image again, as after a restart. Returns false when it cannot.
  bool remount();
  // Copies to the image file to what the image's disk holds now, as a card pulled out now would
  // hold it: what the file system or its driver has yet to write to its device is not there.
  // Returns false when it cannot.
  bool pull(const std::filesystem::path& to) const;

 private:
  bool mount();
  void unmount();

  std::string kind_;
  std::filesystem::path image_;
  std::filesystem::path root_;
  std::string loop_device_;  // for the FUSE drivers, which want a block device
  bool mounted_ = false;
};

// An SD card or a USB stick: ext4 on an image that takes writes at no more than bytes_per_second,
// through a pass-through FUSE file system (tests/support/throttled_fs.py), holding from the start
// a copy of the tree at contents. Unmounted when the object goes. Needs root, Debian's python3
// with fusepy, and mkfs.ext4; mounted() says whether it worked.
class slow_card {
 public:
  slow_card(const std::filesystem::path& contents, const std::filesystem::path& scratch,
            std::uint64_t bytes_per_second);
  ~slow_card();
  slow_card(const slow_card&) = delete;
  slow_card& operator=(const slow_card&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path pace_;  // where the throttled file system is mounted
  std::filesystem::path root_;
  program_handle driver_;
  bool mounted_ = false;
};

// The directory dir mounted once more, at at, through bindfs (a FUSE file system): two such
// mounts of one directory show it as two machines see one share, where neither sees the
// other's locks. Unmounted when the object goes. Needs root and bindfs; mounted() says whether
// it worked.
class second_mount {
 public:
  second_mount(const std::filesystem::path& dir, const std::filesystem::path& at);
  ~second_mount();
  second_mount(const second_mount&) = delete;
  second_mount& operator=(const second_mount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool mounted_ = false;
};

// A share of a server started for the test on this machine, listening on the loopback interface
// only, and mounted through the server's FUSE client (tests/support/network_share.sh): "sshfs"
// (sshd), "smbnetfs" (samba) or "rclone" (rclone mount of an SFTP remote on sshd). Unmounted, and
// the server stopped, when the object goes. Needs root and the server's and client's packages;
// mounted() says whether it worked and why_not() why not.
class network_share {
 public:
  network_share(std::string kind, const std::filesystem::path& scratch);
  ~network_share();
  network_share(const network_share&) = delete;
  network_share& operator=(const network_share&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The share's directory on the mount.
  const std::filesystem::path& root() const { return root_; }
  // The same directory on the server's side.
  std::filesystem::path served() const { return scratch_ / "served"; }
  // Kills the server and its connections at once, as a network that goes away does.
  void drop_connection();
  // Starts the server again and mounts the share afresh. Returns false when it cannot.
  bool restore();
  // Mounts the share's directory a second time, as another machine has it (sshfs); its directory
  // on that mount, or an empty path where it cannot.
  std::filesystem::path mount_again();

 private:
  bool mount(const std::string& command);
  run_result share(const std::string& command);

  std::string kind_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
  std::string why_not_;
  bool mounted_ = false;
};
