#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "pairling/linux/result.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: a file without a name is named through /proc, and a temporary renamed without ever
// replacing an entry (renameat2).

int native_link_unnamed_file(int fd, int dir_fd, const char* target) {
  return linkat(AT_FDCWD, proc_path_of(fd).c_str(), dir_fd, target, AT_SYMLINK_FOLLOW);
}

int native_hold_file(int fd) { return open(proc_path_of(fd).c_str(), O_PATH | O_CLOEXEC); }

native_result native_rename_without_replacing(int from_dir, const char* from, int to_dir,
                                              const char* to) {
  return result_of(renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE));
}
