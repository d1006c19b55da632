#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "pairling/posix/native.h"
#include "pairling/write_back_pace.h"

// How a run's copies go to storage as they are written, learnt as the run goes (pacing.cpp).
struct copy_pace {
  device_pace device;
  // Whether the system's write-back paces the device (file_system_kind); where it does not,
  // or is refused, a flush of the copy after each piece does, until that is refused too.
  bool by_write_back = false;
  bool by_flush = true;
  // The piece last sent on its way by the write-back and not yet waited for: a range of each file
  // it spans.
  std::vector<file_piece> under_way;
  // The rests of the copies made since, not yet sent: each goes with the next piece.
  std::vector<file_piece> unsent;
  // The bytes the run wrote since it last sent or flushed a piece.
  std::uint64_t unflushed = 0;
};

// Counts written bytes of out, up to offset to, and once the run wrote a piece of pace since the
// last, sends it to storage, moving since (where the data not yet sent starts) to to; on_storage
// gets the offset before which out's data is there. The copies before count too: through a FUSE
// driver the flush of one file writes all it holds for the device, and elsewhere their rests go
// with it; a batch of archives smaller than a piece would otherwise hold all of theirs for its
// flush.
bool pace_copy(copy_pace& pace, int out, off_t& since, off_t to, std::uint64_t written,
               std::uint64_t& on_storage);

// Leaves the rest of out from since to end, written but not sent, to go with the next piece of
// whichever copy (sent now where a piece is waiting already).
bool leave_rest(copy_pace& pace, int out, off_t since, off_t end, std::uint64_t& on_storage);
