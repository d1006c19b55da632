#pragma once

#include <sys/types.h>

#include <cstdint>

// The data of a copy, from an open source to a new, empty file.

// Copies in's size bytes (its size when looked at) to the empty out, shared or hole by hole, adding
// the bytes written to written; fails where in holds more than size (docs/design.md, The copy).
bool copy_data(int in, int out, off_t size, std::uint64_t& written);
