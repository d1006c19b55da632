#include <fcntl.h>

#include "pairling/linux/result.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: a copy is written into a file without a name until it is complete (O_TMPFILE), which no
// interruption or kill can leave behind.

native_result native_make_unnamed_file(int dir_fd, mode_t mode, int& fd) {
  if (!can_reach_files_through_proc()) return native_result::not_served;
  fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  return result_of(fd >= 0 ? 0 : -1);
}
