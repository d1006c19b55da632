#pragma once

#include <sys/types.h>

#include <cstdint>

// The data of a copy, from an open source to a new, empty file.

// Copies all size bytes of in to the empty file out: whole where blocks can be shared, else its
// data regions only, so that the holes of a sparse file stay holes; then sizes out like in. Adds
// the bytes it wrote to written. Each piece is sent on its way to storage as it is written.
bool copy_data(int in, int out, off_t size, std::uint64_t& written);

// Copies in to the empty file out from the start to the end of its data, however long that is,
// and adds the bytes copied to copied: for a source whose size says nothing of its content.
bool copy_to_end(int in, int out, std::uint64_t& copied);
