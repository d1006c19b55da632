#pragma once

#include <sys/stat.h>

// The permission bits of a new copy.

// The most bits a copy of source (open as fd) keeps: what source grants less the umask, as cp's.
mode_t bits_kept_from(int fd, const struct stat& source);

// The bits a copy keeping kept is made with: its owner's, and what kept grants group and others
// alike, never write. For 0644 and 0755 that is kept, which saves a chmod (round trips on a share).
mode_t creation_mode(mode_t kept);

// Gives the new fd (made as made, or null) source's group where it may, and returns its bits: kept,
// less the group's where the group differs, less write where the owner does.
mode_t mode_granting_no_more(int fd, const struct stat& source, mode_t kept,
                             const struct stat* made);

// Gives the new fd (made as made, or null) the bits mode_granting_no_more returns, and no access
// ACL. False where it cannot.
bool grant_no_more(int fd, const struct stat& source, mode_t kept, const struct stat* made);
