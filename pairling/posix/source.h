#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "pairling/posix/unique_fd.h"

// Opens the archive source of the directory dir_fd for reading, and sets info to what the file
// opened is. Only a regular file is ever opened, and none of a pseudo file system (/proc, /sys)
// is copied. The way to it is followed only where that lends nobody else's rights: every
// symbolic link on it, at most 40, belongs to the user running the program or to the owner of
// the file it ends at. Returns no descriptor otherwise, or when it cannot be opened. A source on
// plain_device, a device known to be no pseudo file system's, is not asked again which it is.
unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device);
