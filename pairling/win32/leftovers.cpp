#include "pairling/win32/leftovers.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/win32/windows_text.h"
#include "pairling/temporary_name.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/source_link.h"

namespace {

// Whether the process pid has ended, or never was. This run makes its temporaries after it has
// cleared the leftovers, so its own process ID is a dead run's that came round to it.
bool process_gone(std::uint64_t pid) {
  if (pid > 0xffffffffULL || pid == GetCurrentProcessId()) return true;
  const HANDLE process =
      calls().OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool gone = calls().GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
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

}  // namespace

void remove_leftover(const std::wstring& prefix, const std::string& name) {
  std::string host;
  std::uint64_t pid = 0;
  if (!read_temporary_name(name, host, pid)) return;
  const std::wstring path = prefix + to_wide(name);
  // The entry itself, not what a link would lead to, held while it is judged and removed, so
  // that nothing swapped in meanwhile is touched.
  const unique_handle file = held(calls().CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return;
  // A second name of a partner (a run killed between naming it and dropping the temporary name)
  // goes too: removing one name of several frees and changes no data.
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain =
      calls().GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // A file with no owner (FAT keeps none) may be deleted by anyone.
  const std::optional<std::string> owner = owner_of(file.get());
  if (!plain || !owner || (!owner->empty() && *owner != runner())) return;
  const bool dead = host == this_host_mark() ? process_gone(pid) : unchanged_for_a_day(info);
  if (!dead) return;
  // A copy of a read-only source is read-only.
  mark_for_deletion_even_read_only(file.get(), info.dwFileAttributes);
}
