#include "pairling/win32/source.h"

#include <windows.h>

#include <string>

#include "pairling/win32/calls.h"
#include "pairling/win32/source_link.h"

unique_handle open_regular_file(const std::wstring& path) {
  held_link link;
  if (!hold_link(path, link)) return nullptr;
  unique_handle file = held(calls().CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is not opened; a device is, and is refused
  // here before a byte of it is read.
  if (file && (calls().GetFileType(file.get()) != FILE_TYPE_DISK ||
               !reached_lending_no_rights(link, file.get()))) {
    file.reset();
  }
  return file;
}

bool unchanged(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& after) {
  return after.nFileSizeHigh == before.nFileSizeHigh && after.nFileSizeLow == before.nFileSizeLow &&
         CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime) == 0;
}
