#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

#include "pairling/linux/result.h"
#include "pairling/posix/native.h"

// Linux: pacing, the write-back of copies in pieces as they are written and of a batch's files
// together, started and waited for a piece at a time (sync_file_range).

namespace {

// A range of a file to write back: length 0 reaches to the end of the file.
struct range {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t bytes;  // at most this many of this run's bytes
};

// Calls sync_file_range with flags over the range of p.
bool sync_range(const range& p, unsigned int flags) {
  while (sync_file_range(p.fd, static_cast<off_t>(p.offset), static_cast<off_t>(p.length), flags) !=
         0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The pieces of file from its from, in order, of piece bytes as it is when each is made, to f,
// with whether each is its last: the whole file in one where this run wrote no more than a piece
// of it and none is on storage yet, which covers the holes of a sparse file at once.
template <typename F>
bool for_each_piece(const file_to_write_back& file, const std::uint64_t& piece, F&& f) {
  if (file.from == 0 && file.written <= piece) return f(range{file.fd, 0, 0, file.written}, true);
  if (file.from >= file.size) return f(range{file.fd, file.from, 0, 0}, true);
  for (std::uint64_t offset = file.from; offset < file.size;) {
    const std::uint64_t length = std::min(piece, file.size - offset);
    if (!f(range{file.fd, offset, length, length}, offset + length >= file.size)) return false;
    offset += length;
  }
  return true;
}

}  // namespace

native_result native_pace_write_back(std::span<const file_piece> before,
                                     std::span<const file_piece> piece) {
  // Left to the kernel, a copy's data is written when it is 30 seconds old, or when the kernel
  // finds too much unwritten, all at once: every call touching that file system then waits behind
  // it (ext4's journal commits with it, and so does a flush of any one file). The piece before is
  // waited for first, so that a card that slows down has no more than one piece to write at its
  // new pace.
  const auto sync_all = [](std::span<const file_piece> pieces, unsigned int flags) {
    return std::all_of(pieces.begin(), pieces.end(), [&](const file_piece& p) {
      return sync_range(range{p.fd, p.offset, p.length, p.length}, flags);
    });
  };
  const bool synced =
      sync_all(before, SYNC_FILE_RANGE_WAIT_BEFORE) && sync_all(piece, SYNC_FILE_RANGE_WRITE);
  return synced ? native_result::done : result_of(-1);
}

native_result native_write_back(std::span<file_to_write_back> files, device_pace& pace,
                                std::chrono::steady_clock::time_point deadline,
                                std::size_t& whole) {
  // Each piece is started, then waited for once a window's worth of later ones is under way. A
  // call that starts a piece can wait for everything under way (ext4's journal commits with the
  // data it orders), and one that waits for a piece for everything ahead of it: the window bounds
  // both, where starting every piece at once would queue a whole large file ahead. The window is
  // a piece, which follows the device's pace: a card that slows down has only a moment of its
  // former pace under way.
  // A started piece is all under way: finishing it only waits, and takes no part in the journal.
  constexpr unsigned int start = SYNC_FILE_RANGE_WRITE;
  constexpr unsigned int finish = SYNC_FILE_RANGE_WAIT_BEFORE;
  struct started_piece {
    range p;
    std::size_t file;  // its index in files
    bool last;         // of its file
  };
  std::deque<started_piece> under_way;
  std::uint64_t bytes_under_way = 0;
  whole = 0;
  const auto finish_first = [&] {
    const started_piece& first = under_way.front();
    if (!sync_range(first.p, finish)) return false;
    count_written(pace, first.p.bytes, std::chrono::steady_clock::now());
    file_to_write_back& file = files[first.file];
    file.from = first.p.length == 0 ? file.size : first.p.offset + first.p.length;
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
    const bool all_started = for_each_piece(files[i], pace.piece, [&](const range& p, bool last) {
      while (!under_way.empty() && bytes_under_way + p.bytes > pace.piece) {
        if (!finish_first()) return false;
        if (past_deadline()) {
          stopped = true;
          return false;
        }
      }
      if (!sync_range(p, start)) return false;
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
