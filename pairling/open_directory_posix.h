#pragma once

// An open directory on POSIX systems, as the files of each stage see it.
struct open_directory {
  int fd;
  bool locked = false;  // whether this run holds the directory's lock
};
