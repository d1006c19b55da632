#include "pairling/posix/pacing.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "pairling/posix/native.h"
#include "pairling/posix/refusals.h"

// Pacing: each piece of the copies sent to storage as it is written, by the system's write-back
// where it paces the device, else by a flush of the copy.

namespace {

// The bytes of a piece's ranges.
std::uint64_t bytes_of(const std::vector<file_piece>& piece) {
  std::uint64_t bytes = 0;
  for (const file_piece& p : piece) bytes += p.length;
  return bytes;
}

// Sends what the copies wrote since the last piece to storage, the rests of the copies before and
// last, of the copy under way (none where its length is 0): by the write-back where it paces the
// device, waiting first for the piece before; else by a flush of last's file. on_storage gets the
// offset before which last's file has its data there.
bool send_piece(copy_pace& pace, const file_piece& last, std::uint64_t& on_storage) {
  if (pace.by_write_back) {
    std::vector<file_piece> piece = std::move(pace.unsent);
    pace.unsent.clear();
    if (last.length > 0) piece.push_back(last);
    if (const std::optional<bool> sent = served(native_pace_write_back(pace.under_way, piece))) {
      if (!*sent) return false;
      count_written(pace.device, bytes_of(pace.under_way), std::chrono::steady_clock::now());
      pace.under_way = std::move(piece);
      on_storage = last.offset;
      pace.unflushed = 0;
      return true;
    }
    pace.by_write_back = false;
    pace.under_way.clear();
  }
  if (pace.by_flush && last.length > 0) {
    int flushed = 0;
    while ((flushed = fdatasync(last.fd)) != 0 && errno == EINTR) {
    }
    if (flushed == 0) {
      count_written(pace.device, pace.unflushed, std::chrono::steady_clock::now());
      on_storage = last.offset + last.length;
    } else if (refused_for_the_run(errno)) {
      pace.by_flush = false;
    } else {
      // A flush that failed may have lost data that no later flush of the file would tell of.
      return false;
    }
  }
  pace.unflushed = 0;
  return true;
}

}  // namespace

bool pace_copy(copy_pace& pace, int out, off_t& since, off_t to, std::uint64_t written,
               std::uint64_t& on_storage) {
  pace.unflushed += written;
  if (pace.unflushed < pace.device.piece) return true;
  const auto from = static_cast<std::uint64_t>(since);
  since = to;
  return send_piece(pace, {out, from, static_cast<std::uint64_t>(to) - from}, on_storage);
}

bool leave_rest(copy_pace& pace, int out, off_t since, off_t end, std::uint64_t& on_storage) {
  if (!pace.by_write_back || since >= end) return true;
  pace.unsent.push_back(
      {out, static_cast<std::uint64_t>(since), static_cast<std::uint64_t>(end - since)});
  return pace.unflushed < pace.device.piece || send_piece(pace, {}, on_storage);
}
