#pragma once

#include <windows.h>

#include <cstdint>

// The data of a copy, and its source's attributes.

// Copies the rest of from into to, a piece at a time, and sets written to the bytes written. An
// interruption cancels it between pieces.
bool copy_data(HANDLE from, HANDLE to, std::uint64_t& written);

// Gives the open copy its source's attributes and time of last write.
bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source);
