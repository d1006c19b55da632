#pragma once

#include <windows.h>

#include <cstdint>

#include "pairling/write_back_pace.h"

// The data of a copy, and its source's attributes.

// Copies from, whose state was source, into the new file to, a mebibyte a call, keeping a sparse
// source's holes where to can have them, and sets written to the bytes written (holes not
// counted). Flushes to after each piece of pace (flush_piece), timing the pieces from the copy's
// start; the data since the last piece is left to the copy's own flush. False where from does not
// end at source's size, or an interruption cancels it (between calls).
bool copy_data(HANDLE from, HANDLE to, const BY_HANDLE_FILE_INFORMATION& source, device_pace& pace,
               std::uint64_t& written);

// Gives the open copy its source's attributes and time of last write.
bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source);
