#pragma once

#include <string>

// The mark of this machine in the names of temporary files (host_mark of its name).
const std::string& this_host_mark();

// An open directory on POSIX systems, as the files of each stage see it.
struct open_directory {
  int fd;
  bool locked = false;  // whether this run holds the directory's lock
};
