#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pairling/file_system.h"

// What the copy pass asks of the folder it makes partners in: the system's (system_folder), or
// one held in memory by the tests. Each call means what file_system.h says of its namesake, and
// either makes progress or fails: a call the system refuses is an answer, never one to repeat.

// A whole copy held under no name (or a temporary one) until it is named; dropped unnamed, it
// leaves nothing behind.
class held_copy {
 public:
  virtual ~held_copy() = default;
};
using held_copy_handle = std::unique_ptr<held_copy>;

class folder {
 public:
  virtual ~folder() = default;

  virtual bool name_taken(const std::string& name) = 0;
  virtual std::size_t copies_at_once() = 0;
  virtual copy_start copy(const std::string& source, std::uint64_t room, held_copy_handle& copy,
                          std::uint64_t& size) = 0;
  virtual bool make_durable(std::span<const held_copy_handle> batch,
                            std::chrono::steady_clock::time_point deadline,
                            std::size_t& durable) = 0;
  virtual copy_outcome name(held_copy& copy, const std::string& target) = 0;
  virtual bool make_names_durable() = 0;
  virtual void remove_leftover(const std::string& name) = 0;
};

// The system's directory dir as a folder; dir outlives it.
std::unique_ptr<folder> system_folder(open_directory& dir);
