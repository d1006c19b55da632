#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "pairling/folder.h"

// Putting copies, and then their names, on the disk.

// folder::make_durable: each copy flushed in turn, a failure naming its archive.
bool make_durable(std::span<const held_copy_handle> batch, std::size_t& durable);

// folder::make_names_durable, of the directory prefix.
bool make_names_durable(const std::wstring& prefix);
