#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "pairling/posix/unique_fd.h"

// What the POSIX folder's files do, on the directory open as dir_fd.

// Takes the lock of the directory dir_fd for a moment, waiting a second at most. Returns false
// where it could not be had by then, or the file system takes no such lock.
bool lock_for_a_moment(int dir_fd);

// Lets go of a lock lock_for_a_moment took.
void unlock_after_a_moment(int dir_fd);

// Opens the directory at path as given. Returns no descriptor where it cannot.
unique_fd open_directory_at(const std::string& path);

// folder::read_names, of dir_fd.
bool read_entry_names(int dir_fd, std::vector<std::string>& names);

// folder::name_taken, in dir_fd.
bool name_taken(int dir_fd, const std::string& name);

// folder::make_names_durable, of dir_fd, where last_named is the last partner named since its
// entries were last flushed and whole_flush_reaches whether one flush of its whole file system
// reaches storage.
bool make_names_durable(int dir_fd, bool whole_flush_reaches, std::string& last_named);

// folder::remove_leftover, in dir_fd.
void remove_leftover(int dir_fd, const std::string& name);

// A file written under no name or a temporary one, removed unless published. A temporary name is
// also removed if the run is interrupted.
struct pending_copy final : held_copy {
  int dir_fd;
  unique_fd fd;
  std::string name;           // empty for an unnamed file, and once the temporary name is gone
  int mark;                   // for an interruption
  std::uint64_t size = 0;     // of the whole copy
  std::uint64_t written = 0;  // bytes of it this run wrote: no holes kept, no blocks shared

  pending_copy(int dir, int file, std::string temp_name);
  pending_copy(const pending_copy&) = delete;
  pending_copy& operator=(const pending_copy&) = delete;
  ~pending_copy() override;
  // Called once the temporary name is gone.
  void name_gone();
};

// folder::copies_at_once.
std::size_t pending_copies_at_once();

// folder::copy, in dir_fd, whose file system is plain_device where it is known to be no pseudo
// file system.
copy_start copy_to_temporary(int dir_fd, std::optional<dev_t> plain_device,
                             const std::string& source, std::uint64_t room, held_copy_handle& made,
                             std::uint64_t& size);

// folder::make_durable, in dir_fd, where whole_flush_reaches says, once looked at, whether one
// flush of its whole file system reaches storage.
bool make_durable(int dir_fd, std::optional<bool>& whole_flush_reaches,
                  std::span<const held_copy_handle> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable);

// folder::name, where links_refused says the file system refused to link a temporary to its
// partner's name, for a reason that holds for the run.
copy_outcome publish(pending_copy& copy, const std::string& target, bool& links_refused);
