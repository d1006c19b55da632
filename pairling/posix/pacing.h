#pragma once

#include <cstdint>
#include <vector>

#include "pairling/posix/native.h"
#include "pairling/write_back_pace.h"

// How a run's copies go to storage as they are written, learnt as the run goes.
struct copy_pace {
  device_pace device;
  // Whether the system's write-back paces the device (native_write_back_paces); where it does not,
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
