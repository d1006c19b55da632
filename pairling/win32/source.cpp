#include "pairling/win32/source.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "pairling/win32/calls.h"
#include "pairling/win32/source_link.h"

namespace {

constexpr DWORD others_may_do_anything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the file open as itself may be read as the source: a file on a disk.
bool is_disk_file(HANDLE file) { return calls().GetFileType(file) == FILE_TYPE_DISK; }

}  // namespace

unique_handle open_regular_file(const std::wstring& path) {
  // Most sources are plain files: opened once as themselves, the entry looked at is the file read.
  // A directory is not opened so, without FILE_FLAG_BACKUP_SEMANTICS, whether a link or not.
  unique_handle file = held(calls().CreateFileW(
      path.c_str(), GENERIC_READ, others_may_do_anything, nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool reparse_point = false;
  if (!file || !is_reparse_point(file.get(), reparse_point)) return nullptr;
  if (!reparse_point) {
    if (!is_disk_file(file.get())) file.reset();
    return file;
  }
  // A link, or a file that a filter stands in front of, is read through what opening it by its
  // name reaches.
  file.reset();
  held_link link;
  if (!hold_link(path, link)) return nullptr;
  file = held(calls().CreateFileW(path.c_str(), GENERIC_READ, others_may_do_anything, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is not opened; a device is, and is refused
  // here before a byte of it is read.
  if (file && (!is_disk_file(file.get()) || !reached_lending_no_rights(link, file.get()))) {
    file.reset();
  }
  return file;
}

bool look_at_source(HANDLE file, BY_HANDLE_FILE_INFORMATION& facts) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (calls().GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0 ||
      calls().GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ==
          0) {
    return false;
  }
  const auto time_of = [](LARGE_INTEGER time) {
    return FILETIME{static_cast<DWORD>(time.LowPart), static_cast<DWORD>(time.HighPart)};
  };
  facts = {};
  facts.dwFileAttributes = basic.FileAttributes;
  facts.ftCreationTime = time_of(basic.CreationTime);
  facts.ftLastAccessTime = time_of(basic.LastAccessTime);
  facts.ftLastWriteTime = time_of(basic.LastWriteTime);
  const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  facts.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  facts.nFileSizeLow = static_cast<DWORD>(size);
  facts.nNumberOfLinks = standard.NumberOfLinks;
  return true;
}

bool unchanged(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& after) {
  return after.nFileSizeHigh == before.nFileSizeHigh && after.nFileSizeLow == before.nFileSizeLow &&
         CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime) == 0;
}
