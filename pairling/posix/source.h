#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "pairling/posix/unique_fd.h"

// Opens the regular file source in dir_fd leads to, setting info, where every link on the way
// (40 at most) lends nobody else's rights, and it is no pseudo file (not asked on plain_device).
unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device);
