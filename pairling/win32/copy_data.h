#pragma once

#include <windows.h>

#include <cstdint>

#include "pairling/write_back_pace.h"

// The data of a copy, and its source's attributes.

// Copies the rest of from into to, a mebibyte a call, flushing it after each piece of pace
// (flush_piece) and timing the pieces from the copy's start, and sets written to the bytes
// written. An interruption cancels it between calls; the data since the last piece is left to
// the copy's own flush.
bool copy_data(HANDLE from, HANDLE to, device_pace& pace, std::uint64_t& written);

// Gives the open copy its source's attributes and time of last write.
bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source);
