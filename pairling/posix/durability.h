#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "pairling/folder.h"
#include "pairling/posix/copy_pace.h"

// Putting copies, and then their names, on stable storage.

// folder::make_durable, of copies in the directory dir_fd, made at pace; whole_flush_reaches is
// set, once looked at, to whether one flush of its whole file system reaches storage.
bool make_durable(int dir_fd, std::optional<bool>& whole_flush_reaches, copy_pace& pace,
                  std::span<const held_copy_handle> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable);

// folder::make_names_durable, of the directory dir_fd, whose last partner named since its entries
// were last flushed is last_named (emptied once flushed).
bool make_names_durable(int dir_fd, bool whole_flush_reaches, std::string& last_named);
