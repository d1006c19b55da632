#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "pairling/posix/pacing.h"

struct copy_in_hand;

// The data of a copy, from an open source to a new, empty file.

// How a copy's data moves where no clone serves it (docs/design.md, The copy).
struct data_route {
  // In reads and writes of large pieces, not the kernel's in-file copy, runs of zero blocks left
  // unwritten, as holes.
  bool in_pieces = false;
  bool at_once = false;  // in_pieces' calls of a round made at once, through the ring
};

// Copies in's size bytes (its size when looked at) to the empty out, shared or hole by hole, by
// route, adding the bytes written to written, each piece of pace sent to storage as it is written;
// on_storage gets the offset before which out's data is there already. Fails where in holds more
// than size (docs/design.md, The copy).
bool copy_data(int in, int out, off_t size, const data_route& route, copy_pace& pace,
               std::uint64_t& written, std::uint64_t& on_storage);

// copy_data of each of copies into its temporary at once, by its route, in rounds of pieces
// through the ring, not paced (each is flushed as it is made); how many of the first were copied.
std::size_t copy_data_at_once(std::span<copy_in_hand> copies);
