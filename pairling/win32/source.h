#pragma once

#include <windows.h>

#include <string>

#include "pairling/win32/file_handle.h"

// Opening a source, and telling whether it changed.

// Opens the regular file at path for reading, others still able to read, write and remove it,
// through a link only where that lends nobody else's rights. Returns null for anything else,
// which is not read.
unique_handle open_regular_file(const std::wstring& path);

// What the copy asks of the open source: its attributes, times, size and links, where
// GetFileInformationByHandle would also ask its volume (under wine a request to the mount
// manager's process, each time). The volume's serial number and the file's index are left 0.
// False where the file system does not answer.
bool look_at_source(HANDLE file, BY_HANDLE_FILE_INFORMATION& facts);

// Whether the two states of one file show the same size and time of the last write.
bool unchanged(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& after);
