#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/system.h"

namespace fs = std::filesystem;

namespace {

// Big enough for every kind's smallest file system (XFS wants 300 MiB); the image is sparse.
constexpr const char* image_size = "320M";

// Runs a command through the shell with args as $1, $2, ..., the system directories on its path.
// Returns what it did.
run_result shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> words{"-c", "PATH=$PATH:/usr/sbin:/sbin; " + script, "sh"};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/bin/sh", words);
}

bool succeeds(const std::string& script, const std::vector<std::string>& args = {}) {
  return shell(script, args).status == 0;
}

}  // namespace

disk_image::disk_image(std::string kind, const fs::path& scratch, const fs::path& from)
    : kind_(std::move(kind)), image_(scratch / (kind_ + ".img")), root_(scratch / kind_) {
  if (!running_as_root()) return;
  fs::create_directory(root_);
  if (!from.empty()) {
    std::error_code ec;
    if (!fs::copy_file(from, image_, ec)) return;
  } else if (kind_ != "tmpfs") {
    const std::string make = kind_ == "ntfs"    ? "mkfs.ntfs -F -Q -q \"$1\""
                             : kind_ == "ext4"  ? "mkfs.ext4 -F -q \"$1\""
                             : kind_ == "vfat"  ? "mkfs.vfat \"$1\""
                             : kind_ == "exfat" ? "mkfs.exfat \"$1\""
                                                : "mkfs." + kind_ + " -q \"$1\"";
    if (!succeeds("truncate -s \"$2\" \"$1\" && " + make + " >/dev/null 2>&1",
                  {image_.string(), image_size})) {
      return;
    }
  }
  mounted_ = mount();
}

disk_image::~disk_image() {
  unmount();
  std::error_code ec;
  fs::remove(image_, ec);
}

bool disk_image::mount() {
  if (kind_ == "tmpfs") {
    return succeeds("mount -t tmpfs -o size=\"$2\" pairling-test \"$1\"",
                    {root_.string(), image_size});
  }
  if (kind_ == "ext4" || kind_ == "xfs" || kind_ == "btrfs") {
    return succeeds("mount -o loop \"$1\" \"$2\"", {image_.string(), root_.string()});
  }
  const run_result loop = shell("losetup --find --show \"$1\"", {image_.string()});
  if (loop.status != 0) return false;
  loop_device_ = loop.out.substr(0, loop.out.find('\n'));
  const std::string driver = kind_ == "exfat"  ? "mount.exfat-fuse \"$1\" \"$2\""
                             : kind_ == "vfat" ? "fusefat -o rw+ \"$1\" \"$2\""
                                               : "ntfs-3g \"$1\" \"$2\"";
  return succeeds(driver + " >/dev/null 2>&1", {loop_device_, root_.string()});
}

bool disk_image::pull(const fs::path& to) const {
  // The loop device's writes reach the image file as they are made; what the driver or the file
  // system holds back does not.
  std::error_code ec;
  return kind_ != "tmpfs" && mounted_ && fs::copy_file(image_, to, ec);
}

void disk_image::unmount() {
  if (mounted_) {
    // A FUSE driver or a loop device may still hold the mount for a moment after the last use.
    for (int attempt = 0; attempt < 100 && umount2(root_.c_str(), 0) != 0 && errno == EBUSY;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mounted_ = false;
  }
  if (!loop_device_.empty()) {
    // The driver lets go of the device only once it has ended.
    succeeds(
        "for i in $(seq 50); do losetup -d \"$1\" 2>/dev/null && exit 0; sleep 0.1; done; exit 1",
        {loop_device_});
    loop_device_.clear();
  }
}

slow_card::slow_card(const fs::path& contents, const fs::path& scratch,
                     std::uint64_t bytes_per_second)
    : pace_(scratch / "pace"), root_(scratch / "card") {
  const fs::path python = "/usr/bin/python3";
  const fs::path back = scratch / "back";
  if (!running_as_root() || !succeeds("\"$1\" -c 'import fusepy'", {python.string()})) return;
  for (const fs::path& dir : {back, pace_, root_}) fs::create_directories(dir);
  if (!succeeds("truncate -s 256M \"$1\" && mkfs.ext4 -q -F -d \"$2\" \"$1\" >/dev/null 2>&1",
                {(back / "card.img").string(), contents.string()})) {
    return;
  }
  driver_ = start_program(
      python, {THROTTLED_FS_PATH, back.string(), pace_.string(), std::to_string(bytes_per_second)});
  // The driver mounts in a moment.
  for (int attempt = 0; attempt < 100 && !fs::exists(pace_ / "card.img"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mounted_ =
      succeeds("mount -o loop \"$1\" \"$2\"", {(pace_ / "card.img").string(), root_.string()});
}

slow_card::~slow_card() {
  if (mounted_) umount2(root_.c_str(), 0);
  if (driver_) {
    // The loop device lets go of the image a moment after the unmount above.
    for (int attempt = 0; attempt < 100 && umount2(pace_.c_str(), 0) != 0 && errno == EBUSY;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    finish_program(std::move(driver_));
  }
}

second_mount::second_mount(const fs::path& dir, const fs::path& at) : root_(at) {
  if (!running_as_root()) return;
  fs::create_directories(root_);
  mounted_ = succeeds("command -v bindfs >/dev/null && bindfs \"$1\" \"$2\"",
                      {dir.string(), root_.string()});
}

// bindfs ends once its mount is gone.
second_mount::~second_mount() {
  if (mounted_) umount2(root_.c_str(), 0);
}

network_share::network_share(std::string kind, const fs::path& scratch)
    : kind_(std::move(kind)), scratch_(scratch / kind_) {
  fs::create_directories(scratch_);
  mounted_ = mount("start");
}

network_share::~network_share() { share("stop"); }

run_result network_share::share(const std::string& command) {
  return run_program("/bin/bash", {NETWORK_SHARE_PATH, command, kind_, scratch_.string()});
}

bool network_share::mount(const std::string& command) {
  const run_result result = share(command);
  if (result.status != 0) {
    why_not_ = result.err.empty() ? kind_ + ": does not start" : result.err;
    while (why_not_.ends_with('\n')) why_not_.pop_back();
    return false;
  }
  root_ = result.out.substr(0, result.out.find('\n'));
  return true;
}

void network_share::drop_connection() { share("drop"); }

fs::path network_share::mount_again() {
  const run_result result = share("mount-again");
  if (result.status != 0) return {};
  return result.out.substr(0, result.out.find('\n'));
}

bool network_share::restore() {
  mounted_ = mount("restore");
  return mounted_;
}

void disk_image::settle() {
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

bool disk_image::cut_power() {
  // The shutdown call ext4 shares with XFS; the flag keeps the journal from being written first.
  constexpr unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
  constexpr std::uint32_t without_journal_flush = 2;
  if (kind_ != "ext4" && kind_ != "xfs") return false;
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint32_t flags = without_journal_flush;
  const bool cut = ioctl(fd, shutdown_request, &flags) == 0;
  close(fd);
  return cut;
}

bool disk_image::remount() {
  unmount();
  mounted_ = mount();
  return mounted_;
}
