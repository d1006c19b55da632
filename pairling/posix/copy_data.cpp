#include "pairling/posix/copy_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

#include "pairling/posix/copy.h"
#include "pairling/posix/copy_in_pieces.h"
#include "pairling/posix/native.h"
#include "pairling/posix/pacing.h"
#include "pairling/posix/refusals.h"

// The data of a copy: cloned, else copied hole by hole in the kernel, through a buffer or in
// pieces (copy_in_pieces.cpp); and the data of several copies at once, in pieces.

namespace {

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

// Makes out size bytes long where a hole ends it.
bool set_size(int out, off_t size) {
  // Only then: some FAT drivers refuse any size change, even to the same.
  struct stat sized;
  if (fstat(out, &sized) != 0) return false;
  return sized.st_size == size || ftruncate(out, size) == 0;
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
      copy_by_pieces region{in, out, data, hole, true};
      copy_in_rounds(std::span(&region, 1), route.at_once, [&](std::uint64_t wrote, off_t to) {
        return pace_copy(pace, out, since, to, wrote, on_storage);
      });
      written += region.written;
      data_end = std::max(data_end, region.data_end);
      if (region.failed) return false;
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
  return data_end == size || set_size(out, size);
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
  std::vector<copy_by_pieces> data;
  for (const copy_in_hand& c : copies) {
    data.push_back({.in = c.in.get(),
                    .out = c.out->fd.get(),
                    .next = 0,
                    .end = c.info.st_size,
                    .holes_of_zeros = c.route.in_pieces,
                    .end_read = true});
  }
  copy_in_rounds(std::span(data), true, [](std::uint64_t, off_t) { return true; });
  std::size_t end = 0;
  while (end < data.size() && !data[end].failed &&
         (data[end].data_end == data[end].end || set_size(data[end].out, data[end].end))) {
    copies[end].out->written = data[end].written;
    ++end;
  }
  return end;
}
