#pragma once

#include <windows.h>

#include <memory>
#include <string>

// What the Windows files of the file system share.

struct open_directory {
  // The directory's full path in the form that takes long paths and keeps names such as
  // "nul.szs" from meaning a device, with a trailing separator: entry names are appended to it.
  std::wstring prefix;
  // The file system refuses a second name for a file (FAT, exFAT): partners are named by rename.
  bool links_refused = false;
};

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
