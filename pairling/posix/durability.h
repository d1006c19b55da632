#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "pairling/posix/pacing.h"
#include "pairling/posix/run_folders.h"

struct copy_in_hand;

// Putting copies, and then their names, on stable storage.

// folder::make_durable, of copies in the directory dir_fd, made at pace, on a file system where
// one flush of the whole reaches storage or not (file_system_kind).
bool make_durable(int dir_fd, bool whole_flush_reaches, copy_pace& pace,
                  std::span<const held_copy_handle> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable);

// folder::make_names_durable, of the directory dir_fd, whose last partner named since its entries
// were last flushed is last_named (emptied once flushed), the temporary names in to_remove removed
// first (emptied).
bool make_names_durable(int dir_fd, bool whole_flush_reaches, std::string& last_named,
                        std::vector<name_in_run_folder>& to_remove);

// Puts the data of the first made of copies, made at once, on stable storage and closes their
// temporaries, and closes every source, all at once; how many of the first are flushed.
std::size_t flush_at_once(std::span<copy_in_hand> copies, std::size_t made);
