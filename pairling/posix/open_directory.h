#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Takes the lock of the directory dir_fd for a moment, waiting a second at most. Returns false
// where it could not be had by then, or the file system takes no such lock.
bool lock_for_a_moment(int dir_fd);

// Lets go of a lock lock_for_a_moment took.
void unlock_after_a_moment(int dir_fd);

// An open directory on POSIX systems, as the files of each stage see it.
struct open_directory {
  int fd = -1;
  // Whether the file system refused to link a temporary to its partner's name, for a reason that
  // holds for the run: no later copy tries, which on a share saves a round trip each.
  bool refuses_links = false;
  // The device of the directory's file system once it is known not to be a pseudo file system
  // (open_source): a source on it needs no look of its own.
  std::optional<dev_t> plain_device;
  bool device_looked_at = false;
  // Whether one flush of its whole file system reaches storage, once looked at.
  std::optional<bool> whole_flush_reaches;
  // The last partner named since the directory's entries were last flushed.
  std::string last_named;
};
