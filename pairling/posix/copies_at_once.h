#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "pairling/posix/run_folders.h"

// Copies on a share made at once: each stage's calls of several copies under way together, the
// temporaries in run folders.

// folder::copy_several of the first of sources that can go so (regular files, met without a
// link, of a few hundred KiB at most) from dir_fd into temporaries in folders, each one's data on
// stable storage and its temporary closed, and returns its outcome; nothing, having made nothing,
// where the first cannot go so: the plain way copies it.
std::optional<copy_outcome> copy_at_once(int dir_fd, std::span<const run_folder> folders,
                                         std::span<const std::string> sources, std::uint64_t room,
                                         std::optional<dev_t> plain_device,
                                         std::vector<held_copy_handle>& copies,
                                         std::uint64_t& size);
