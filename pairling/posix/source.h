#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "pairling/posix/unique_fd.h"

// Opens the regular file source in dir_fd leads to, setting info, where every link on the way
// (40 at most) lends nobody else's rights, and it is no pseudo file (not asked on plain_device).
unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device);

// Whether in, open for reading, is the regular file seen, and no pseudo file (not asked on
// plain_device), setting info; clears O_NONBLOCK.
bool opened_as_seen(int in, const struct stat& seen, struct stat& info,
                    std::optional<dev_t> plain_device);

// Whether in still has the size and modification time seen.
bool unchanged_since(int in, const struct stat& seen);
