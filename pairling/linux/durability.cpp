#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>

#include "pairling/linux/result.h"
#include "pairling/posix/native.h"

// Linux: write-back of a batch's files started together and waited for in pieces
// (sync_file_range), and one flush for a whole small batch where nobody else's data would be
// paid for (syncfs).

// syncfs reaches the storage of local file systems only. Not one served by a process through
// FUSE (exFAT, FAT and NTFS drivers, network shares' clients), which only fsync reaches, nor the
// kernel's SMB client, which forwards only fsync, nor one that cannot be told at all (a share
// whose connection dropped).
bool native_whole_flush_reaches_storage(int fd) {
  constexpr decltype(statfs::f_type) ext4_magic = 0xEF53;  // ext2 and ext3 too
  constexpr decltype(statfs::f_type) xfs_magic = 0x58465342;
  constexpr decltype(statfs::f_type) btrfs_magic = 0x9123683E;
  constexpr decltype(statfs::f_type) f2fs_magic = static_cast<decltype(statfs::f_type)>(0xF2F52010);
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  return info.f_type == ext4_magic || info.f_type == xfs_magic || info.f_type == btrfs_magic ||
         info.f_type == f2fs_magic;
}

namespace {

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

// The pieces of file, in order, to f, with whether each is its last: the whole file in one where
// this run wrote no more than a piece of it, which covers the holes of a sparse file at once.
template <typename F>
bool for_each_piece(const file_to_write_back& file, F&& f) {
  if (file.written <= write_back_piece_bytes) return f(piece{file.fd, 0, 0, file.written}, true);
  for (std::uint64_t offset = 0; offset < file.size; offset += write_back_piece_bytes) {
    const std::uint64_t length = std::min(write_back_piece_bytes, file.size - offset);
    if (!f(piece{file.fd, offset, length, length}, offset + length >= file.size)) return false;
  }
  return true;
}

}  // namespace

native_result native_flush_file_system_alone(int dir_fd, std::uint64_t own_bytes) {
  // One syncfs commits a small batch at once, where a flush per file would flush the device's
  // cache once per file: for many small archives on a fast disk, most of the run's time.
  std::uint64_t unflushed = 0;
  if (!unflushed_bytes(unflushed) || !flushing_all_costs_little_more(own_bytes, unflushed)) {
    return native_result::not_served;
  }
  return result_of(syncfs(dir_fd));
}

native_result native_pace_write_back(int fd, std::uint64_t from, std::uint64_t to) {
  // Left to the kernel, a large copy's data is written when it is 30 seconds old, all at once:
  // every call touching that file system then waits behind it (ext4's journal commits with it).
  if (!sync_piece(piece{fd, from, to - from, to - from}, SYNC_FILE_RANGE_WRITE)) {
    return result_of(-1);
  }
  if (from <= write_back_piece_bytes) return native_result::done;
  const std::uint64_t before = from - write_back_piece_bytes;
  return sync_piece(piece{fd, 0, before, before}, SYNC_FILE_RANGE_WAIT_BEFORE) ? native_result::done
                                                                               : result_of(-1);
}

native_result native_write_back(std::span<const file_to_write_back> files,
                                std::chrono::steady_clock::time_point deadline,
                                std::size_t& whole) {
  // Each piece is started, then waited for once a window's worth of later ones is under way. A
  // call that starts a piece can wait for everything under way (ext4's journal commits with the
  // data it orders), and one that waits for a piece for everything ahead of it: the window bounds
  // both, where starting every piece at once would queue a whole large file ahead.
  // A started piece is all under way: finishing it only waits, and takes no part in the journal.
  constexpr unsigned int start = SYNC_FILE_RANGE_WRITE;
  constexpr unsigned int finish = SYNC_FILE_RANGE_WAIT_BEFORE;
  struct started_piece {
    piece p;
    std::size_t file;  // its index in files
    bool last;         // of its file
  };
  std::deque<started_piece> under_way;
  std::uint64_t bytes_under_way = 0;
  whole = 0;
  const auto finish_first = [&] {
    const started_piece& first = under_way.front();
    if (!sync_piece(first.p, finish)) return false;
    bytes_under_way -= first.p.bytes;
    if (first.last) whole = first.file + 1;
    under_way.pop_front();
    return true;
  };
  // A device that slowed down: the files already written are flushed and named first, and the
  // pieces under way go on meanwhile.
  const auto past_deadline = [&] {
    return whole > 0 && std::chrono::steady_clock::now() > deadline;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool stopped = false;
    const bool all_started = for_each_piece(files[i], [&](const piece& p, bool last) {
      while (!under_way.empty() && bytes_under_way + p.bytes > write_back_window_bytes) {
        if (!finish_first()) return false;
        if (past_deadline()) {
          stopped = true;
          return false;
        }
      }
      if (!sync_piece(p, start)) return false;
      under_way.push_back({p, i, last});
      bytes_under_way += p.bytes;
      return true;
    });
    if (stopped) return native_result::done;
    if (!all_started) return result_of(-1);
  }
  while (!under_way.empty()) {
    if (!finish_first()) return result_of(-1);
    if (whole < files.size() && past_deadline()) return native_result::done;
  }
  whole = files.size();
  return native_result::done;
}
