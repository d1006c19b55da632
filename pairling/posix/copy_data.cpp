#include "pairling/posix/copy_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "pairling/posix/native.h"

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

// Sends the data of out written since since, up to to, on its way to storage once it makes a
// piece (native_pace_write_back), and moves since on.
bool pace(int out, off_t& since, off_t to) {
  if (static_cast<std::uint64_t>(to - since) < write_back_piece_bytes) return true;
  bool ok = false;
  if (settled(native_pace_write_back(out, static_cast<std::uint64_t>(since),
                                     static_cast<std::uint64_t>(to)),
              ok) &&
      !ok) {
    return false;
  }
  since = to;
  return true;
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

// Copies one data region of in to out a piece at a time, each sent on its way to storage as it
// is written (pace): in the kernel where the system can, else through a buffer from where the
// kernel stopped (with explicit offsets, a switch midway loses nothing).
bool copy_range(int in, int out, off_t offset, off_t length) {
  off_t unpaced = offset;
  bool in_kernel = true;
  while (length > 0) {
    const off_t piece = std::min(length, static_cast<off_t>(write_back_piece_bytes));
    off_t copied = 0;
    bool ok = false;
    if (!in_kernel || !settled(native_copy_range(in, out, offset, piece, copied), ok)) {
      in_kernel = false;
      ok = copy_range_by_read_write(in, out, offset + copied, piece - copied);
    }
    if (!ok) return false;
    offset += piece;
    length -= piece;
    if (!pace(out, unpaced, offset)) return false;
  }
  return true;
}

// Copies the data regions of the first size bytes of in to out, and adds the bytes it wrote to
// written.
bool copy_regions(int in, int out, off_t size, std::uint64_t& written) {
  off_t offset = 0;
  while (offset < size) {
    off_t data = lseek(in, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    off_t hole = data < 0 ? -1 : lseek(in, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {
      // A file system that cannot tell holes: all of the rest is data.
      if (errno != EINVAL) return false;
      data = offset;
      hole = size;
    }
    hole = std::min(hole, size);
    if (data >= hole) break;
    if (!copy_range(in, out, data, hole - data)) return false;
    written += static_cast<std::uint64_t>(hole - data);
    offset = hole;
  }
  // Data written up to the end made out as long as in: no look at it, which costs a round trip
  // on a share.
  if (offset == size) return true;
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

bool copy_data(int in, int out, off_t size, std::uint64_t& written) {
  bool ok = true;
  if (size > 0 && !settled(native_clone(in, out, size), ok)) {
    ok = copy_regions(in, out, size, written);
  }
  return ok && ends_at(in, size);
}
