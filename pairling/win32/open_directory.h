#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "pairling/win32/pending_copy.h"

// What the Windows folder's files do, in the directory whose prefix is its full path in the form
// that takes long paths and keeps names such as "nul.szs" from meaning a device, with a trailing
// separator: entry names are appended to it.

// The prefix of the directory at path. Returns "" where path names no directory.
std::wstring directory_prefix(const std::string& path);

// folder::read_names.
bool read_entry_names(const std::wstring& prefix, std::vector<std::string>& names);

// folder::name_taken.
bool name_taken(const std::wstring& prefix, const std::string& name);

// folder::copies_at_once.
std::size_t pending_copies_at_once();

// folder::copy.
copy_start copy_to_temporary(const std::wstring& prefix, const std::string& source,
                             std::uint64_t room, held_copy_handle& made, std::uint64_t& size);

// folder::name, where links_refused says that the file system refuses a second name for a file
// (FAT, exFAT): partners are then named by rename.
copy_outcome publish(const std::wstring& prefix, pending_copy& copy, const std::string& target,
                     bool& links_refused);

// folder::make_names_durable.
bool make_names_durable(const std::wstring& prefix);

// folder::remove_leftover.
void remove_leftover(const std::wstring& prefix, const std::string& name);

struct handle_closer {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// handle, closed when the result goes; null for INVALID_HANDLE_VALUE.
inline unique_handle held(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Gives the open file attributes (a file without any gets FILE_ATTRIBUTE_NORMAL, since 0 leaves
// them as they are) and, where write_time is not null, that time of its last write.
bool set_basic_information(HANDLE file, DWORD attributes, const FILETIME* write_time);
