#pragma once

#include <sys/stat.h>

// The permission bits of a new copy.

// Whether a call failed only because the file system cannot keep permission bits.
bool file_system_cannot(int error);

// Gives the new file fd source's group where the system lets it, and returns the permission bits
// for it, as a copy by cp gets them: source's less the runner's umask, without set-ID or sticky
// bits. Less where fd keeps another group (the directory's, through its set-group-ID bit): none
// for the group, so that nobody reads the copy who could not read source. And less where fd has
// another owner than source (root's copy of a user's file): nobody but that owner may write it.
mode_t mode_granting_no_more(int fd, const struct stat& source);
