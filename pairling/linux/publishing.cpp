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

native_result native_rename_without_replacing(int dir_fd, const char* from, const char* to) {
  return result_of(renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE));
}
