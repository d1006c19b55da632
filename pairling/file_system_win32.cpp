#define _CRT_RAND_S  // rand_s, from the system's random source
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/windows_text.h"
#include "pairling/file_system.h"
#include "pairling/interruption_win32.h"
#include "pairling/temporary_name.h"

struct open_directory {
  // The directory's full path in the form that takes long paths and keeps names such as
  // "nul.szs" from meaning a device, with a trailing separator: entry names are appended to it.
  std::wstring prefix;
};

void directory_closer::operator()(open_directory* dir) const { delete dir; }

// A copy in a temporary file, removed unless published, and if the run is interrupted.
struct pending_copy {
  std::wstring temp;  // full path; empty once published
  int mark;           // for an interruption

  ~pending_copy();
};

namespace {

// Whether path leads (through any link) to a regular file.
bool is_regular_file(const std::wstring& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, and no access is asked for.
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  return regular;
}

void remove_file(const std::wstring& path) {
  // A copy of a read-only source is read-only, and such a file cannot be deleted.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

// The attributes a file can be given; the others (compressed, encrypted, ...) are the file
// system's.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD while_written = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;

bool set_attributes(const std::wstring& path, DWORD attributes) {
  return SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) !=
         0;
}

// Hides the new file, marked temporary, as soon as CopyFileExW has made it.
DWORD CALLBACK hide_once_made(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER,
                              DWORD stream, DWORD reason, HANDLE, HANDLE destination, LPVOID) {
  if (reason == CALLBACK_STREAM_SWITCH && stream == 1) {
    FILE_BASIC_INFO basic{};  // times of 0 are left as they are
    basic.FileAttributes = while_written;
    SetFileInformationByHandle(destination, FileBasicInfo, &basic, sizeof basic);
  }
  return PROGRESS_CONTINUE;
}

// Copies from to the new file to, hidden while it is written; an interruption cancels it.
bool copy_hidden(const std::wstring& from, const std::wstring& to) {
  const copy_in_progress copying;
  return CopyFileExW(from.c_str(), to.c_str(), hide_once_made, nullptr, cancel_flag(),
                     COPY_FILE_FAIL_IF_EXISTS) != 0;
}

// Puts the copy at path on the disk, then gives it the source's attributes. A copy of a
// read-only source is read-only, and such a file cannot be opened to be flushed.
bool flush_with_attributes(const std::wstring& path, DWORD source_attributes) {
  if (!set_attributes(path, while_written)) return false;
  // The flush of a large copy can take seconds on a slow card: an interruption meanwhile must
  // still be able to remove the file, which is then gone once this handle closes.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(file) != 0;
  if (!CloseHandle(file) || !flushed) return false;
  // Read-only last: wine keeps the other attributes where the file can be written, so it could
  // not take the hidden one away from a file already read-only.
  const DWORD attributes = source_attributes & settable_attributes;
  return set_attributes(path, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) &&
         ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || set_attributes(path, attributes));
}

// The mark of this machine in the names of temporary files (host_mark of its name).
const std::string& this_host_mark() {
  static const std::string mark = [] {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    // Without a name, every machine is the same one: its temporaries are never taken for a dead
    // run's unless that run's process is gone here.
    if (!GetComputerNameW(name, &length)) length = 0;
    return host_mark(to_utf8(std::wstring_view(name, length)));
  }();
  return mark;
}

// Whether the process pid has ended, or never was.
bool process_gone(std::uint64_t pid) {
  if (pid > 0xffffffffULL) return true;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool gone = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return gone;
}

// Whether the file info, made on another machine, has been left as it is for a day: a run there
// that still used it would have written to it since.
bool unchanged_for_a_day(const BY_HANDLE_FILE_INFORMATION& info) {
  constexpr std::uint64_t day = 24ULL * 60 * 60 * 10'000'000;  // in 100 ns
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const auto value = [](const FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  const std::uint64_t now = value(now_time);
  const std::uint64_t written = value(info.ftLastWriteTime);
  return now > written && now - written > day;
}

// Whether the open file has this process's user for its owner, or no owner at all (FAT keeps
// none, and anyone may delete there).
bool owned_by_this_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  if (owner == nullptr) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool same = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, owner);
  CloseHandle(token);
  return same;
}

// A random number from the system's source. Returns false where it has none to give.
bool random_number(std::uint64_t& value) {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
  value = (std::uint64_t{high} << 32) | low;
  return true;
}

}  // namespace

pending_copy::~pending_copy() {
  if (!temp.empty()) remove_file(temp);
  forget_temporary(mark);
}

directory_handle open_directory_at(const std::string& path) {
  if (path.empty()) return nullptr;
  std::wstring prefix = long_path_form(path);
  if (prefix.empty()) return nullptr;
  const DWORD attributes = GetFileAttributesW(prefix.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return nullptr;
  }
  if (!prefix.ends_with(L'\\')) prefix += L'\\';
  return directory_handle(new open_directory{std::move(prefix)});
}

void remove_leftover(open_directory& dir, const std::string& name) {
  std::string host;
  std::uint64_t pid = 0;
  if (!read_temporary_name(name, host, pid)) return;
  const std::wstring path = dir.prefix + to_wide(name);
  // The entry itself, not what a link would lead to.
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain =
      GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1 &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  const bool ours = plain && owned_by_this_user(file);
  CloseHandle(file);
  if (!ours) return;
  const bool dead = host == this_host_mark() ? process_gone(pid) : unchanged_for_a_day(info);
  if (dead) remove_file(path);
}

bool read_entry_names(open_directory& dir, std::vector<std::string>& names) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW((dir.prefix + L"*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(to_utf8(name));
  } while (FindNextFileW(find, &data));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

void pending_copy_deleter::operator()(pending_copy* copy) const { delete copy; }

bool name_taken(open_directory& dir, const std::string& name) {
  // Looks at a link itself, not where it leads.
  return GetFileAttributesW((dir.prefix + to_wide(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::size_t pending_copies_at_once() {
  // A pending copy holds no handle here, only its temporary file.
  return 256;
}

pending_copy_handle copy_to_temporary(open_directory& dir, const std::string& source,
                                      std::uint64_t& size) {
  const std::wstring from = dir.prefix + to_wide(source);
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!is_regular_file(from) || !GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &info)) {
    return nullptr;
  }
  for (int attempt = 0; attempt <= 100; ++attempt) {
    // A name nobody can guess, which tells a later run whose it is.
    std::uint64_t random = 0;
    if (!random_number(random)) return nullptr;
    std::wstring temp =
        dir.prefix + to_wide(temporary_name(this_host_mark(), GetCurrentProcessId(), random));
    pending_copy_handle copy(new pending_copy{temp, watch_temporary(temp)});
    if (copy_hidden(from, temp)) {
      // A source written to during its copy would give a partner that matches no state it ever
      // had.
      WIN32_FILE_ATTRIBUTE_DATA after;
      if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &after) ||
          after.nFileSizeHigh != info.nFileSizeHigh || after.nFileSizeLow != info.nFileSizeLow ||
          CompareFileTime(&after.ftLastWriteTime, &info.ftLastWriteTime) != 0 ||
          !flush_with_attributes(temp, info.dwFileAttributes)) {
        return nullptr;
      }
      size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
      return copy;
    }
    // The name was free, so whatever is there now is this run's partial copy, which the copy
    // drops: CopyFileExW does not always remove what it wrote. A name taken was never this
    // run's.
    if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;
    copy->temp.clear();
  }
  return nullptr;
}

bool make_durable(open_directory& /*dir*/, std::span<const pending_copy_handle> /*batch*/) {
  // Each copy was flushed as it was made, so that a failure names its archive.
  return true;
}

copy_outcome publish(open_directory& dir, pending_copy& copy, const std::string& target) {
  const std::wstring to = dir.prefix + to_wide(target);
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail; write-through
  // returns only once the new name is on the disk.
  if (MoveFileExW(copy.temp.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    copy.temp.clear();
    forget_temporary(copy.mark);
    copy.mark = -1;
    return copy_outcome::copied;
  }
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? copy_outcome::target_exists
                                                                     : copy_outcome::failed;
}

bool make_names_durable(open_directory& /*dir*/) {
  // Every publish wrote its name through already.
  return true;
}
