#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "pairling/file_system.h"
#include "pairling/open_directory_posix.h"

// The lock is flock's, which local file systems and FUSE drivers take alike (the kernel keeps it
// for a FUSE driver that does not); where a file system refuses it, runs there go on without.

bool lock_directory(open_directory& dir) {
  int result;
  do {
    result = flock(dir.fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  dir.locked = result == 0;
  return dir.locked;
}

void remove_leftover(open_directory& dir, const std::string& name) {
  if (dir.locked) unlinkat(dir.fd, name.c_str(), 0);
}
