#include "pairling/posix/copy_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/posix/copy.h"
#include "pairling/posix/native.h"
#include "pairling/posix/pacing.h"
#include "pairling/posix/refusals.h"

namespace {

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

// Copies length bytes at offset of in to the same offset of out through a buffer.
bool copy_range_by_read_write(int in, int out, off_t offset, off_t length) {
  std::vector<char> buffer(std::size_t{256} * 1024);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min(length, static_cast<off_t>(buffer.size())));
    const ssize_t n = pread(in, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // A source that ends early has changed under the copy.
    if (n <= 0) return false;
    if (!write_all_at(out, buffer.data(), static_cast<std::size_t>(n), offset)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Copies one data region of in to out a mebibyte at a time, whatever the pace, so that a copy
// makes the same copy calls on every run, each sent on its way to storage as it makes a piece
// (pace_copy): in the kernel where the system can, else through a buffer from where the kernel
// stopped (with explicit offsets, a switch midway loses nothing).
bool copy_range(int in, int out, off_t offset, off_t length, copy_pace& pace, off_t& since,
                std::uint64_t& on_storage) {
  constexpr off_t most_at_once = off_t{1} << 20;
  bool in_kernel = true;
  while (length > 0) {
    const off_t piece = std::min(length, most_at_once);
    off_t copied = 0;
    std::optional<bool> ok;
    if (in_kernel) ok = served(native_copy_range(in, out, offset, piece, copied));
    if (!ok) {
      in_kernel = false;
      ok = copy_range_by_read_write(in, out, offset + copied, piece - copied);
    }
    if (!*ok) return false;
    offset += piece;
    length -= piece;
    if (!pace_copy(pace, out, since, offset, static_cast<std::uint64_t>(piece), on_storage)) {
      return false;
    }
  }
  return true;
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

// Copies length bytes at offset of in to out in reads and writes of a piece each, by route, in
// rounds: each round reads the next pieces and writes those read the round before, so that a
// share's wire carries both at once. Adds the bytes written to written, and moves data_end to
// the end of the last written.
bool copy_in_pieces(int in, int out, off_t offset, off_t length, const data_route& route,
                    copy_pace& pace, off_t& since, std::uint64_t& on_storage,
                    std::uint64_t& written, off_t& data_end) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  const std::size_t pieces = 1;
  std::vector<char> buffers[2];
  std::vector<call_at_once> calls;
  const off_t end = offset + length;
  // What the round before read, to be written in this one: the buffer and the range of in.
  std::size_t held = 0;
  off_t held_from = offset;
  off_t held_to = offset;
  while (held_from < held_to || held_to < end) {
    calls.clear();
    std::vector<char>& reading = buffers[1 - held];
    const auto to_read =
        static_cast<std::size_t>(std::min(end - held_to, static_cast<off_t>(pieces * piece)));
    reading.resize(std::max(reading.size(), to_read));
    for (std::size_t at = 0; at < to_read; at += piece) {
      calls.push_back({.kind = call_kind::read_at,
                       .fd = in,
                       .buffer = reading.data() + at,
                       .length = std::min(piece, to_read - at),
                       .offset = held_to + static_cast<off_t>(at)});
    }
    const std::size_t reads = calls.size();
    add_writes(out, buffers[held].data(), static_cast<std::size_t>(held_to - held_from), held_from,
               calls);
    make_reads_and_writes(calls, route.at_once);
    std::uint64_t wrote = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // A source that ends early has changed under the copy.
      if (!(k < reads ? finish(calls[k], read_all_at) : finish(calls[k], write_all_at))) {
        return false;
      }
      if (k >= reads) {
        wrote += calls[k].length;
        data_end = std::max(data_end, calls[k].offset + static_cast<off_t>(calls[k].length));
      }
    }
    written += wrote;
    if (!pace_copy(pace, out, since, held_to, wrote, on_storage)) return false;
    held = 1 - held;
    held_from = held_to;
    held_to += static_cast<off_t>(to_read);
  }
  return true;
}

// Copies the data regions of the first size bytes of in to out by route, and adds the bytes it
// wrote to written.
bool copy_regions(int in, int out, off_t size, const data_route& route, copy_pace& pace,
                  std::uint64_t& written, std::uint64_t& on_storage) {
  off_t offset = 0;
  // Where the data not yet sent to storage starts; a piece may span a hole, which holds nothing.
  off_t since = 0;
  // The end of the data written: past it, out holds nothing yet.
  off_t data_end = 0;
  while (offset < size) {
    off_t data = lseek(in, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    off_t hole = data < 0 ? -1 : lseek(in, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {
      // A file system that cannot tell holes: all of the rest is data.
      if (!not_supported(errno)) return false;
      data = offset;
      hole = size;
    }
    hole = std::min(hole, size);
    if (data >= hole) break;
    if (route.in_pieces) {
      if (!copy_in_pieces(in, out, data, hole - data, route, pace, since, on_storage, written,
                          data_end)) {
        return false;
      }
    } else {
      if (!copy_range(in, out, data, hole - data, pace, since, on_storage)) return false;
      written += static_cast<std::uint64_t>(hole - data);
      data_end = hole;
    }
    offset = hole;
  }
  if (!leave_rest(pace, out, since, offset, on_storage)) return false;
  // Data written up to the end made out as long as in: no look at it, which costs a round trip
  // on a share.
  if (data_end == size) return true;
  // Only where a hole ends the file: some FAT drivers refuse any size change, even to the same.
  struct stat sized;
  if (fstat(out, &sized) != 0) return false;
  return sized.st_size == size || ftruncate(out, size) == 0;
}

// Whether in ends at size, as it did when it was looked at: one read there finds no data. More
// is a source written to since, which could grow without end (sparse, or while it is read).
bool ends_at(int in, off_t size) {
  char byte = 0;
  for (;;) {
    const ssize_t n = pread(in, &byte, 1, size);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

}  // namespace

bool copy_data(int in, int out, off_t size, const data_route& route, copy_pace& pace,
               std::uint64_t& written, std::uint64_t& on_storage) {
  std::optional<bool> ok = true;
  if (size > 0) ok = served(native_clone(in, out, size));
  if (!ok) ok = copy_regions(in, out, size, route, pace, written, on_storage);
  return *ok && ends_at(in, size);
}

std::size_t copy_data_at_once(std::span<copy_in_hand> copies) {
  std::vector<std::vector<char>> data(copies.size());
  std::vector<char> past_end(copies.size());
  std::vector<call_at_once> reads;
  std::vector<std::size_t> whose;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const copy_in_hand& c = copies[i];
    data[i].resize(static_cast<std::size_t>(c.info.st_size));
    if (!data[i].empty()) {
      reads.push_back({.kind = call_kind::read_at,
                       .fd = c.in.get(),
                       .buffer = data[i].data(),
                       .length = data[i].size()});
      whose.push_back(i);
    }
    // One read at the end must find nothing, as in ends_at.
    reads.push_back({.kind = call_kind::read_at,
                     .fd = c.in.get(),
                     .buffer = &past_end[i],
                     .length = 1,
                     .offset = c.info.st_size});
    whose.push_back(i);
  }
  make_calls(reads);
  std::size_t end = copies.size();
  for (std::size_t k = 0; k < reads.size(); ++k) {
    const bool at_end = reads[k].buffer == &past_end[whose[k]];
    if (at_end ? reads[k].result != 0 : !finish(reads[k], read_all_at)) {
      end = std::min(end, whose[k]);
    }
  }
  std::vector<call_at_once> writes;
  whose.clear();
  for (std::size_t i = 0; i < end; ++i) {
    if (data[i].empty()) continue;
    writes.push_back({.kind = call_kind::write_at,
                      .fd = copies[i].out->fd.get(),
                      .buffer = data[i].data(),
                      .length = data[i].size()});
    whose.push_back(i);
  }
  make_calls(writes);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    if (!finish(writes[k], write_all_at)) end = std::min(end, whose[k]);
  }
  for (std::size_t i = 0; i < end; ++i) copies[i].out->written = data[i].size();
  return end;
}
