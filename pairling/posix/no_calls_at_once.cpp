#include <cerrno>

#include "pairling/posix/native.h"

// A build without io_uring (no Linux layer, or no liburing): no calls are made at once, and a
// share is copied as a disk is.

bool native_can_make_calls_at_once() { return false; }

void native_make_calls_at_once(std::span<call_at_once> calls) {
  // Never reached: nothing asks once native_can_make_calls_at_once says no.
  for (call_at_once& c : calls) c.result = -ENOSYS;
}

bool native_make_calls_at_once_in_handler(std::span<call_at_once> /*calls*/,
                                          const timespec& /*deadline*/) {
  return false;
}
