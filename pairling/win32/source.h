#pragma once

#include <windows.h>

#include <string>

#include "pairling/win32/file_handle.h"

// Opening a source, and telling whether it changed.

// Opens the regular file at path for reading, others still able to read, write and remove it,
// through a link only where that lends nobody else's rights. Returns null for anything else,
// which is not read.
unique_handle open_regular_file(const std::wstring& path);

// Whether the two states of one file show the same size and time of the last write.
bool unchanged(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& after);
