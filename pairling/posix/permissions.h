#pragma once

#include <sys/stat.h>

// The permission bits of a new copy.

// Whether a call failed only because the file system cannot keep permission bits.
bool file_system_cannot(int error);

// The permission bits a copy of source, open as fd, may keep at most: those source grants
// (native_bits_granted) less the runner's umask, without set-ID or sticky bits, as a copy by cp
// gets them.
mode_t bits_kept_from(int fd, const struct stat& source);

// The permission bits a copy that keeps at most kept is made with, before it is written: its
// owner's, and what kept lets the group and everybody else do alike, read or run, never write.
// Nobody can do more with the copy while it is written than with its source, and for the common
// modes (0644, 0755) these are already the bits it keeps, which saves a change of mode (two round
// trips on a share).
mode_t creation_mode(mode_t kept);

// Gives the new file fd, which was made as made (null where unknown), source's group where the
// system lets it, and returns the permission bits for it: kept (bits_kept_from), less where fd
// keeps another group (the directory's, through its set-group-ID bit): none for the group, so
// that nobody reads the copy who could not read source. And less where fd has another owner than
// source (root's copy of a user's file): nobody but that owner may write it.
mode_t mode_granting_no_more(int fd, const struct stat& source, mode_t kept,
                             const struct stat* made);
