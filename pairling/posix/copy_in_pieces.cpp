#include "pairling/posix/copy_in_pieces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/posix/native.h"

// Copies in pieces: reads and writes of large pieces in rounds, made at once through the ring on a
// share, with runs of zero blocks left as holes.

namespace {

// Reads size bytes at offset of fd into data; false where the file ends early (a source that
// changed).
bool read_all_at(int fd, char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Makes calls at once; an interruption waits for them, so that none is under way when the run's
// temporaries are removed.
void make_calls(std::vector<call_at_once>& calls) {
  const interruptions_held held;
  native_make_calls_at_once(calls);
}

// Does what a read or write at once of length bytes left, from the bytes it moved (none where it
// failed), with call(fd, data, size, offset) one call after another.
template <typename Call>
bool finish(const call_at_once& made, Call&& call) {
  const auto done = static_cast<std::size_t>(std::max(made.result, 0L));
  return call(made.fd, made.buffer + done, made.length - done,
              made.offset + static_cast<off_t>(done));
}

// A run of zeros this long, at an offset it divides, is left unwritten where holes are kept by
// zeros: the block of nearly every server's file system.
constexpr std::size_t zero_block = 4096;

// Whether size bytes at data are all zero.
bool all_zero(const char* data, std::size_t size) {
  return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Appends to writes the writes to out of data's size bytes, which go at offset: one per run of
// blocks (at offsets of the file that zero_block divides) holding more than zeros, the zero
// blocks between left as holes.
void add_writes(int out, char* data, std::size_t size, off_t offset,
                std::vector<call_at_once>& writes) {
  const auto write = [&](std::size_t from, std::size_t to) {
    if (from < to) {
      writes.push_back({.kind = call_kind::write_at,
                        .fd = out,
                        .buffer = data + from,
                        .length = to - from,
                        .offset = offset + static_cast<off_t>(from)});
    }
  };
  std::size_t run = 0;  // where the run of data under way starts
  std::size_t at = 0;
  while (at < size) {
    const auto in_block = static_cast<std::size_t>(offset + static_cast<off_t>(at)) % zero_block;
    const std::size_t next = std::min(size, at + zero_block - in_block);
    if (all_zero(data + at, next - at)) {
      write(run, at);
      run = next;
    }
    at = next;
  }
  write(run, size);
}

// Makes the reads and writes of calls: at once through the ring, or one after another (none
// made yet, each is then made whole as it is finished).
void make_reads_and_writes(std::vector<call_at_once>& calls, bool at_once) {
  if (at_once) {
    make_calls(calls);
    return;
  }
  for (call_at_once& c : calls) c.result = 0;
}

// The pieces a round of reads made at once asks for next, after one of pieces that took took: a
// round holds interruptions, so it is kept to about a quarter of a second, and grows while it
// takes less, to keep more of a share's wire full.
std::size_t pieces_next(std::size_t pieces, std::chrono::steady_clock::duration took) {
  constexpr std::size_t most_pieces = 64;
  constexpr auto round_aim = std::chrono::milliseconds(250);
  if (took < round_aim) return std::min(most_pieces, pieces * 2);
  if (took > 2 * round_aim) return std::max<std::size_t>(1, pieces / 2);
  return pieces;
}

// A read of a round: the copy it is of, and where its bytes went in the round's buffer.
struct piece_read {
  std::size_t copy;
  std::size_t at;
  off_t offset;
  std::size_t length;
};

}  // namespace

// Writes all of data at offset of fd.
bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress would make none if tried again.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

void copy_in_rounds(std::span<copy_by_pieces> copies, bool at_once,
                    const std::function<bool(std::uint64_t wrote, off_t to)>& after_round) {
  // Pieces of a quarter mebibyte, four mebibytes of them a round to begin with.
  constexpr std::size_t piece = std::size_t{256} << 10;
  std::size_t pieces = 16;
  std::vector<char> buffers[2];
  std::vector<char> past_end(copies.size());
  std::vector<piece_read> held;  // read the round before, into buffers[in_held]
  std::vector<piece_read> reading;
  std::vector<call_at_once> calls;
  std::vector<std::size_t> whose;  // the copy of each call
  std::size_t in_held = 0;
  std::size_t first_unread = 0;
  std::size_t failed_from = copies.size();
  const auto fail = [&](std::size_t i) {
    copies[i].failed = true;
    failed_from = std::min(failed_from, i);
  };
  for (;;) {
    calls.clear();
    whose.clear();
    reading.clear();
    const std::size_t budget = pieces * piece;
    std::vector<char>& buffer = buffers[1 - in_held];
    if (buffer.size() < budget) buffer.resize(budget);
    std::size_t used = 0;
    for (std::size_t i = first_unread; i < failed_from && used < budget; ++i) {
      copy_by_pieces& c = copies[i];
      while (c.next < c.end && used < budget) {
        const auto length =
            static_cast<std::size_t>(std::min(c.end - c.next, static_cast<off_t>(piece)));
        const std::size_t room = std::min(length, budget - used);
        reading.push_back({i, used, c.next, room});
        calls.push_back({.kind = call_kind::read_at,
                         .fd = c.in,
                         .buffer = buffer.data() + used,
                         .length = room,
                         .offset = c.next});
        whose.push_back(i);
        c.next += static_cast<off_t>(room);
        used += room;
      }
      if (c.next < c.end) break;
      if (c.end_read) {
        calls.push_back({.kind = call_kind::read_at,
                         .fd = c.in,
                         .buffer = &past_end[i],
                         .length = 1,
                         .offset = c.end});
        whose.push_back(i);
        c.end_read = false;
      }
      first_unread = i + 1;
    }
    const std::size_t reads = calls.size();
    for (const piece_read& r : held) {
      if (r.copy >= failed_from) continue;
      const copy_by_pieces& c = copies[r.copy];
      if (c.holes_of_zeros) {
        add_writes(c.out, buffers[in_held].data() + r.at, r.length, r.offset, calls);
      } else {
        calls.push_back({.kind = call_kind::write_at,
                         .fd = c.out,
                         .buffer = buffers[in_held].data() + r.at,
                         .length = r.length,
                         .offset = r.offset});
      }
      whose.resize(calls.size(), r.copy);
    }
    if (calls.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    make_reads_and_writes(calls, at_once);
    if (at_once) pieces = pieces_next(pieces, std::chrono::steady_clock::now() - started);
    std::uint64_t wrote = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      call_at_once& made = calls[k];
      copy_by_pieces& c = copies[whose[k]];
      if (k < reads && made.buffer == &past_end[whose[k]]) {
        // Data past the size seen is a source written to since.
        if (made.result != 0) fail(whose[k]);
      } else if (k < reads) {
        // A source that ends early has changed under the copy.
        if (!finish(made, read_all_at)) fail(whose[k]);
      } else if (!finish(made, write_all_at)) {
        fail(whose[k]);
      } else {
        c.written += made.length;
        wrote += made.length;
        c.data_end = std::max(c.data_end, made.offset + static_cast<off_t>(made.length));
      }
    }
    if (!held.empty() &&
        !after_round(wrote, held.back().offset + static_cast<off_t>(held.back().length))) {
      for (const piece_read& r : held) fail(r.copy);
    }
    held.swap(reading);
    in_held = 1 - in_held;
  }
}
