#pragma once

// Takes the lock of the directory dir_fd for a moment, waiting a second at most. Returns false
// where it could not be had by then, or the file system takes no such lock.
bool lock_for_a_moment(int dir_fd);

// Lets go of a lock lock_for_a_moment took.
void unlock_after_a_moment(int dir_fd);

// An open directory on POSIX systems, as the files of each stage see it.
struct open_directory {
  int fd;
  // Whether the file system refused to link a temporary to its partner's name, for a reason that
  // holds for the run: no later copy tries, which on a share saves a round trip each.
  bool refuses_links = false;
};
