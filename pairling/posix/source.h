#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "pairling/posix/unique_fd.h"

struct copy_in_hand;

// Opens the regular file source in dir_fd leads to, setting info, where every link on the way
// (40 at most) lends nobody else's rights, and it is no pseudo file (not asked on plain_device).
unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device);

// Whether in still has the size and modification time seen.
bool unchanged_since(int in, const struct stat& seen);

// Opens sources in dir_fd, one for each of copies, at once, as open_source does where each is a
// regular file met without a link, setting in and info; how many of the first are open. The
// others go one after another, which judges them.
std::size_t open_sources_at_once(int dir_fd, std::span<const std::string> sources,
                                 std::span<copy_in_hand> copies, std::optional<dev_t> plain_device);
