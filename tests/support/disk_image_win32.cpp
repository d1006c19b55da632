/*
 * Lets tests that use the mount classes build and run on Windows: constructors only work out
 * paths, mounted_ keeps its initial false, and operations that return a result report failure.
 */
#include "tests/support/disk_image.h"

// Windows tests mount nothing.

disk_image::disk_image(std::string kind, const std::filesystem::path& scratch,
                       const std::filesystem::path& /*from*/)
    : kind_(std::move(kind)), image_(scratch / (kind_ + ".img")), root_(scratch / kind_) {}

disk_image::~disk_image() = default;

void disk_image::settle() {}

bool disk_image::cut_power() { return false; }

bool disk_image::remount() { return false; }

bool disk_image::pull(const std::filesystem::path& /*to*/) const { return false; }

bool disk_image::mount() { return false; }

void disk_image::unmount() {}

slow_card::slow_card(const std::filesystem::path&, const std::filesystem::path& scratch,
                     std::uint64_t)
    : root_(scratch / "card") {}

// driver_ stays null here, so its deleter is not called.
slow_card::~slow_card() = default;

second_mount::second_mount(const std::filesystem::path&, const std::filesystem::path& at)
    : root_(at) {}

second_mount::~second_mount() = default;

// Members initialise in declaration order, so scratch_ reads kind_ after the move has filled it:
// "sshfs" gives scratch/sshfs. root_ stays empty.
network_share::network_share(std::string kind, const std::filesystem::path& scratch)
    : kind_(std::move(kind)), scratch_(scratch / kind_), why_not_("no network shares on Windows") {}

network_share::~network_share() = default;

void network_share::drop_connection() {}

bool network_share::restore() { return false; }

// The empty path is the caller's sign of failure.
std::filesystem::path network_share::mount_again() { return {}; }
