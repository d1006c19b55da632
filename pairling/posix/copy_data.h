#pragma once

#include <sys/types.h>

#include <cstdint>

// The data of a copy, from an open source to a new, empty file.

// Copies the size bytes of in, its size when it was looked at, to the empty file out: whole
// where blocks can be shared, else its data regions only, so that the holes of a sparse file stay
// holes; then sizes out like in. Adds the bytes it wrote to written. Each piece is sent on its
// way to storage as it is written. Reads no further than size but for one read that must find
// in's end there: fails where in holds more, having changed (or being a pseudo file).
bool copy_data(int in, int out, off_t size, std::uint64_t& written);
