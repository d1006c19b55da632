#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// What the copy pass asks of the folder it makes partners in: the system's (open_folder), or one
// held in memory by the tests. Every call makes progress or fails; a refusal is an answer, never
// one to repeat. docs/design.md says why each stage does what it does.

// A whole copy held under no name (or a temporary one) until it is named; dropped unnamed, it
// leaves nothing behind.
class held_copy {
 public:
  virtual ~held_copy() = default;
};
using held_copy_handle = std::unique_ptr<held_copy>;

enum class copy_outcome {
  copied,     // the copy is held
  too_large,  // the source passes the room given; nothing was made
  failed,
};

enum class name_outcome {
  named,   // target now names the copy
  taken,   // an entry named target appeared meanwhile; it is left as it is
  failed,  // nothing named target was made
};

class folder {
 public:
  virtual ~folder() = default;

  // Appends every entry's name but "." and "..", in the system's order; false if the listing ends
  // early.
  virtual bool read_names(std::vector<std::string>& names) = 0;

  // Whether the file system finds an entry name (not following a link; in its own letter case).
  virtual bool name_taken(const std::string& name) = 0;

  // How many copies may be held at once.
  virtual std::size_t copies_at_once() = 0;

  // Copies the regular file the first of sources leads to into a held copy, or where the system
  // can, several of the first at once; room holds for them together, but the first is copied
  // whatever its size where copies is empty, and a source past room is not read. Appends the
  // copies made, in order, to copies and adds the bytes written (holes and shared blocks are not)
  // to size. Returns how the source after the last copy made fared: copied where it was the last
  // tried.
  virtual copy_outcome copy(std::span<const std::string> sources, std::uint64_t room,
                            std::vector<held_copy_handle>& copies, std::uint64_t& size) = 0;

  // Puts the data of batch's copies, this run's alone, on stable storage; durable gets how many of
  // the first are there (fewer once deadline passed). False if that cannot be made sure.
  virtual bool make_durable(std::span<const held_copy_handle> batch,
                            std::chrono::steady_clock::time_point deadline,
                            std::size_t& durable) = 0;

  // Gives copy the name target, never replacing nor writing through an entry there.
  virtual name_outcome name(held_copy& copy, const std::string& target) = 0;

  // Puts the names given on stable storage. False if that cannot be made sure.
  virtual bool make_names_durable() = 0;

  // Removes the temporary name where it is provably a dead run's of this user; anything else
  // stays. Called before the run makes any temporary of its own.
  virtual void remove_leftover(const std::string& name) = 0;
};

// The directory at path as a folder, or null where it cannot be opened as one. Defined by each
// system's folder.cpp.
std::unique_ptr<folder> open_folder(const std::string& path);
