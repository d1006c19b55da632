#pragma once

#include <cerrno>

#include "pairling/posix/native.h"
#include "pairling/posix/refusals.h"

// How the Linux layer turns a call's result into a native_result.

// native_result::done for a status of 0, else failed, or not served for an error that
// hands on to the next way.
inline native_result result_of(int status) {
  if (status == 0) return native_result::done;
  return hands_on_to_the_next_way(errno) ? native_result::not_served : native_result::failed;
}
