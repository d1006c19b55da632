#pragma once

#include <sys/types.h>

#include <cstddef>

// What a system can do faster or more safely than the portable POSIX core (file_system_posix.cpp).
// Each call either serves the request or says it cannot, and the core then does it the portable
// way. CMake picks one file: file_system_fast_linux.cpp, or file_system_fast_none.cpp, which
// serves nothing.

enum class fast_result {
  done,        // served
  failed,      // tried and failed, with errno set: the core gives up too
  not_served,  // this system or file system cannot: the core does it the portable way
};

// Makes a new empty file in the directory dir_fd that has no name yet, opened for writing, and
// sets fd to it.
fast_result fast_make_unnamed_file(int dir_fd, int& fd);

// Gives the unnamed file fd the name target in dir_fd. Returns 0, or -1 with errno set (EEXIST
// when target exists, which is never replaced).
int fast_link_unnamed_file(int fd, int dir_fd, const char* target);

// Opens the regular file that name in dir_fd leads to for reading, without opening anything else
// even for a moment (a device, a FIFO), sets fd to it, and sets through_link to whether name is a
// symbolic link. Fails with EINVAL for anything else.
fast_result fast_open_regular_file(int dir_fd, const char* name, int& fd, bool& through_link);

// Makes the empty file out share all of in's blocks.
fast_result fast_clone(int in, int out);

// Copies length bytes at offset of in to the same offset of out, and adds the bytes copied to
// copied, also when it stops early.
fast_result fast_copy_range(int in, int out, off_t offset, off_t length, off_t& copied);

// Renames from to to, both in dir_fd, failing with EEXIST rather than replacing an entry.
fast_result fast_rename_without_replacing(int dir_fd, const char* from, const char* to);

// Puts everything written to the file system of dir_fd on stable storage at once.
fast_result fast_flush_file_system(int dir_fd);
