#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pairling/folder.h"
#include "pairling/write_back_pace.h"

// Putting copies, and then their names, on the disk.

// folder::make_durable: the copies flushed together, a failure naming its archive.
bool make_durable(std::span<const held_copy_handle> batch, std::size_t& durable);

// Puts the open copy's data on the disk, bytes of it written since its last flush, and counts
// them into pace: Windows' write-back returns at once, the data still in the cache, so a copy is
// flushed after each piece of pace, and an interruption waits for one piece at most.
bool flush_piece(HANDLE copy, std::uint64_t bytes, device_pace& pace);

// folder::make_names_durable, of the directory prefix.
bool make_names_durable(const std::wstring& prefix);
