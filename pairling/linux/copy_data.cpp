#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pairling/linux/result.h"
#include "pairling/posix/native.h"

// Linux: copy-on-write clones (FICLONERANGE) and copies inside the kernel (copy_file_range).

native_result native_clone(int in, int out, off_t size) {
  // A range that ends short of in's end must end on a block's: a source grown past an unaligned
  // size is refused here, and copied, no further than size, the other way.
  file_clone_range range{};
  range.src_fd = in;
  range.src_length = static_cast<std::uint64_t>(size);
  return result_of(ioctl(out, FICLONERANGE, &range));
}

native_result native_copy_range(int in, int out, off_t offset, off_t length, off_t& copied) {
  off_t in_offset = offset;
  off_t out_offset = offset;
  while (length > 0) {
    const ssize_t n =
        copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(length), 0);
    if (n > 0) {
      copied += n;
      length -= n;
      continue;
    }
    // Some file systems report files with content as empty here; a read tells.
    if (n == 0) return native_result::not_served;
    if (errno == EINTR) continue;
    return result_of(-1);
  }
  return native_result::done;
}
