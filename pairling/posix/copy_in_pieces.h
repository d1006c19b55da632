#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// A copy's data in reads and writes of large pieces, in rounds (copy_in_pieces.cpp).

// A copy whose data goes in pieces: in to out, from next to end of in, and what it wrote so far.
struct copy_by_pieces {
  int in;
  int out;
  off_t next;  // where its next read starts
  off_t end;
  bool holes_of_zeros;    // runs of zero blocks left unwritten
  bool end_read = false;  // one read at end, which must find nothing (ends_at), asked with the last
  std::uint64_t written = 0;
  off_t data_end = 0;  // the end of the data written
  bool failed = false;
};

// Writes all of data at offset of fd.
bool write_all_at(int fd, const char* data, std::size_t size, off_t offset);

// Copies each of copies' range in reads and writes of a piece each, in rounds: each reads the next
// pieces of the first copies not yet read, and writes those read the round before, so that a
// share's wire carries both at once; at_once through the ring. A copy that fails is marked so,
// and none after it read further. after_round(wrote, to) follows each round that wrote, with its
// bytes written and the end of the last piece written; false fails the copies under way.
void copy_in_rounds(std::span<copy_by_pieces> copies, bool at_once,
                    const std::function<bool(std::uint64_t wrote, off_t to)>& after_round);
