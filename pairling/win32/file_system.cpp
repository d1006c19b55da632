#define _CRT_RAND_S  // rand_s, from the system's random source
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/windows_text.h"
#include "pairling/temporary_name.h"
#include "pairling/win32/interruption.h"
#include "pairling/win32/open_directory.h"
#include "pairling/win32/pending_copy.h"

namespace {

// Opens the regular file at path (through any link) for reading, others still able to read,
// write and remove it. Returns null for anything else, which is not read.
unique_handle open_regular_file(const std::wstring& path) {
  unique_handle file = held(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is not opened; a device is, and is refused
  // here before a byte of it is read.
  if (file && GetFileType(file.get()) != FILE_TYPE_DISK) file.reset();
  return file;
}

// The attributes a file can be given; the others (compressed, encrypted, ...) are the file
// system's.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the open copy its source's attributes and time of last write. Read-only last: wine keeps
// the other attributes where the file can be written, so it could not take the hidden one away
// from a file already read-only.
bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source) {
  const DWORD attributes = source.dwFileAttributes & settable_attributes;
  return set_basic_information(copy, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY},
                               &source.ftLastWriteTime) &&
         ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
          set_basic_information(copy, attributes, nullptr));
}

// Copies the rest of from into to, a piece at a time, and sets written to the bytes written. An
// interruption cancels it between pieces.
bool copy_data(HANDLE from, HANDLE to, std::uint64_t& written) {
  const copy_in_progress copying;
  constexpr DWORD piece = 1 << 20;
  std::vector<char> buffer(piece);
  written = 0;
  for (;;) {
    if (*cancel_flag()) return false;
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), piece, &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD put = 0;
    if (!WriteFile(to, buffer.data(), got, &put, nullptr) || put != got) return false;
    written += got;
  }
}

// A random number from the system's source. Returns false where it has none to give.
bool random_number(std::uint64_t& value) {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
  value = (std::uint64_t{high} << 32) | low;
  return true;
}

// Makes a new temporary file in dir under a name nobody can guess, which tells a later run whose
// it is, hidden where the file system can hide it, and marked for deletion. Returns null on
// failure.
std::unique_ptr<pending_copy> make_temporary(const std::wstring& prefix) {
  for (int attempt = 0; attempt <= 100; ++attempt) {
    std::uint64_t random = 0;
    if (!random_number(random)) return nullptr;
    std::wstring path =
        prefix + to_wide(temporary_name(this_host_mark(), GetCurrentProcessId(), random));
    // Others may read it, as any file being written; nobody else may write, rename or remove it.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // A name taken was never this run's.
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    // This run's from here on, and only now watched for an interruption.
    auto copy = std::make_unique<pending_copy>(file, std::move(path));
    copy->marked_for_deletion = mark_for_deletion(file, true);
    copy->mark = watch_temporary(file);
    return copy;
  }
  return nullptr;
}

// Whether the two states of one file show the same size and time of the last write.
bool unchanged(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& after) {
  return after.nFileSizeHigh == before.nFileSizeHigh && after.nFileSizeLow == before.nFileSizeLow &&
         CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime) == 0;
}

}  // namespace

bool set_basic_information(HANDLE file, DWORD attributes, const FILETIME* write_time) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (write_time != nullptr) {
    basic.LastWriteTime.LowPart = write_time->dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(write_time->dwHighDateTime);
  }
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

pending_copy::~pending_copy() {
  // Waits here for good once interrupted: the process ends before a failure could be reported.
  forget_temporary(mark);
  if (file == INVALID_HANDLE_VALUE) return;
  CloseHandle(file);
  // Marked, it went with the handle. Otherwise the name is still this run's own (nobody else
  // could rename or remove it while it was open) but for a moment now.
  if (!renamed && !linked && !marked_for_deletion) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
}

std::wstring directory_prefix(const std::string& path) {
  if (path.empty()) return {};
  std::wstring prefix = long_path_form(path);
  if (prefix.empty()) return {};
  const DWORD attributes = GetFileAttributesW(prefix.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  if (!prefix.ends_with(L'\\')) prefix += L'\\';
  return prefix;
}

bool read_entry_names(const std::wstring& prefix, std::vector<std::string>& names) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW((prefix + L"*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // An empty drive root has not even "." and "..": nothing matches there.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(to_utf8(name));
  } while (FindNextFileW(find, &data));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

bool name_taken(const std::wstring& prefix, const std::string& name) {
  // Looks at a link itself, not where it leads.
  return GetFileAttributesW((prefix + to_wide(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::size_t pending_copies_at_once() {
  // A pending copy holds a handle; a process may hold millions.
  return 256;
}

copy_start copy_to_temporary(const std::wstring& prefix, const std::string& source,
                             std::uint64_t room, held_copy_handle& made, std::uint64_t& size) {
  const unique_handle in = open_regular_file(prefix + to_wide(source));
  BY_HANDLE_FILE_INFORMATION before;
  if (!in || !GetFileInformationByHandle(in.get(), &before) ||
      (before.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return copy_start::failed;
  }
  const std::uint64_t source_size =
      (std::uint64_t{before.nFileSizeHigh} << 32) | before.nFileSizeLow;
  if (source_size > room) return copy_start::too_large;
  std::unique_ptr<pending_copy> copy = make_temporary(prefix);
  std::uint64_t written = 0;
  BY_HANDLE_FILE_INFORMATION after;
  // A source written to during its copy would give a partner that matches no state it ever had.
  if (!copy || !copy_data(in.get(), copy->file, written) ||
      !GetFileInformationByHandle(in.get(), &after) || !unchanged(before, after) ||
      written != source_size) {
    return copy_start::failed;
  }
  // The source's attributes and time of last write, where the file system keeps them (wine on a
  // FUSE FAT image keeps neither); then to the disk, so that a failure names its archive.
  give_attributes(copy->file, before);
  if (!FlushFileBuffers(copy->file)) return copy_start::failed;
  size = written;
  made = std::move(copy);
  return copy_start::copied;
}
