#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pairling/posix/native.h"

// Linux: the entries are read straight from the kernel in pieces of 1 MiB, where readdir asks for
// 32 KiB at a time; each name is read where the kernel put it.

namespace {

constexpr std::size_t listing_piece = std::size_t{1} << 20;

// A directory's size on a disk's file system bounds its entries, each taking 16 bytes or more of
// it; room reserved and never used costs no memory, where the list's growth copied every name
// twice over (300,000 entries on ext4). Elsewhere the size says little, and only sizes the room.
std::size_t entries_bounded_by(int dir_fd) {
  constexpr std::size_t most_reserved = std::size_t{1} << 22;
  struct stat info;
  if (fstat(dir_fd, &info) != 0 || info.st_size <= 0) return 0;
  return std::min(static_cast<std::size_t>(info.st_size) / 16, most_reserved);
}

}  // namespace

native_result native_read_entry_names(int dir_fd, std::vector<std::string>& names) {
  const std::unique_ptr<char[]> piece(new char[listing_piece]);
  names.reserve(names.size() + entries_bounded_by(dir_fd));
  for (;;) {
    const ssize_t got = getdents64(dir_fd, piece.get(), listing_piece);
    if (got < 0 && errno == EINTR) continue;
    // A kernel or file system without getdents64 leaves the listing to readdir.
    if (got < 0 && errno == ENOSYS)
      return names.empty() ? native_result::not_served : native_result::failed;
    if (got < 0) return native_result::failed;
    if (got == 0) return native_result::done;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(piece.get() + at);
      const char* name = entry->d_name;
      at += entry->d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.emplace_back(name, std::strlen(name));
    }
  }
}
