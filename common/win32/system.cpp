// clang-format off
// windows.h first: the other Windows headers build on it.
#include <windows.h>
#include <io.h>
#include <tlhelp32.h>
// clang-format on

#include "common/system.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/win32/command_line.h"
#include "common/win32/console_pause.h"
#include "common/win32/long_path.h"
#include "common/win32/windows_text.h"
#include "common/win32/wtf8.h"

std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf16_from_wtf8(text);
  return std::wstring(units.begin(), units.end());
}

std::string to_utf8(std::wstring_view text) {
  return wtf8_from_utf16(std::u16string(text.begin(), text.end()));
}

namespace {

// The full path of path, as the system resolves it; empty when it cannot.
std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

}  // namespace

std::wstring long_path_form(std::string_view path) {
  return long_path_form_of(to_wide(path), full_path);
}

std::vector<std::string> program_arguments(int, char**) {
  // argv holds the arguments in the ANSI code page, which loses characters outside it, and
  // words split apart lose the blanks the user typed between them.
  return arguments_as_meant(to_utf8(GetCommandLineW()));
}

namespace {

HANDLE handle_of(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Whether handle stands for no stream at all: the program was started with none (a null handle,
// or INVALID_HANDLE_VALUE, as DETACHED_PROCESS and services leave it; the C runtime's -2 for "no
// console"), or with one that names nothing open.
bool is_absent(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      handle == reinterpret_cast<HANDLE>(std::intptr_t{-2})) {
    return true;
  }
  return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool is_terminal(std::FILE* stream) { return is_console(handle_of(stream)); }

namespace {

enum class stream_kind { absent, console, other };

stream_kind kind_of_handle(HANDLE handle) {
  if (is_absent(handle)) return stream_kind::absent;
  return is_console(handle) ? stream_kind::console : stream_kind::other;
}

// What the stream stands for. The standard streams stay what the program was started with, and
// are asked once: under wine each question of a file's type is a request to the mount manager's
// process, and each of a console's mode one of wine's server.
stream_kind kind_of(std::FILE* stream) {
  if (stream == stdout) {
    static const stream_kind output = kind_of_handle(handle_of(stdout));
    return output;
  }
  if (stream == stderr) {
    static const stream_kind errors = kind_of_handle(handle_of(stderr));
    return errors;
  }
  return kind_of_handle(handle_of(stream));
}

}  // namespace

bool write_text(std::FILE* stream, std::string_view text) {
  const HANDLE handle = handle_of(stream);
  const stream_kind kind = kind_of(stream);
  // Nobody reads a stream the program was not given: the text is discarded, and the run is told
  // by its status.
  if (kind == stream_kind::absent) return true;
  if (kind == stream_kind::console) {
    // A console shows characters, whatever its code page.
    if (std::fflush(stream) != 0) return false;
    const std::wstring wide = to_wide(text);
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
           0;
  }
  // Lines end as the C runtime's text mode ends them, but in one write: the runtime asks the
  // handle whether it is a console at each character it writes, a call of wine's server each.
  if (std::fflush(stream) != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD put = 0;
    if (WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                  nullptr) == 0 ||
        put == 0) {
      return false;
    }
    done += put;
  }
  return true;
}

namespace {

// Whether the program was started with its window minimized or hidden (start /min, a shortcut
// set to run minimized), or the window is minimized now.
bool started_minimized(HWND window) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  if ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0) {
    switch (startup.wShowWindow) {
      case SW_HIDE:
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE:
      case SW_SHOWMINNOACTIVE:
      case SW_FORCEMINIMIZE:
        return true;
      default:
        break;
    }
  }
  return IsIconic(window) != 0;
}

// The ID of this program's parent, and its file name, from the process snapshot; 0 where it is
// not found.
DWORD parent_process(std::string& image) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      image = to_utf8(entry.szExeFile);
      found = parent;
      break;
    }
  }
  CloseHandle(snapshot);
  return found;
}

// When the process began, as a number that grows with time; 0 where it cannot be told.
ULONGLONG creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Whether the desktop shell started this program: its parent is explorer.exe, and began before
// it, since a parent that has ended leaves its ID to any later process.
bool started_by_desktop_shell() {
  std::string image;
  const DWORD parent = parent_process(image);
  if (parent == 0 || !is_desktop_shell(image)) return false;
  const HANDLE shell = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (shell == nullptr) return false;
  const ULONGLONG shell_began = creation_time(shell);
  CloseHandle(shell);
  return shell_began != 0 && shell_began <= creation_time(GetCurrentProcess());
}

}  // namespace

void keep_console_open_to_be_read(std::string_view last_words) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HWND window = GetConsoleWindow();
  DWORD ids[2];
  const console_state console{started_by_desktop_shell(),
                              GetConsoleProcessList(ids, 2),
                              window != nullptr && IsWindowVisible(window) != 0,
                              window != nullptr && started_minimized(window),
                              is_console(input),
                              is_console(GetStdHandle(STD_OUTPUT_HANDLE))};
  if (!waits_for_a_key(console)) return;
  if (!last_words.empty()) write_text(stdout, std::string(last_words) + "\n");
  write_text(stdout, "Press any key to close this window.");
  FlushConsoleInputBuffer(input);
  INPUT_RECORD record;
  DWORD read = 0;
  while (ReadConsoleInputW(input, &record, 1, &read) != 0 && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
}

void guard_standard_streams() {
  // A closed standard handle is never handed to a file opened later.
}

std::FILE* open_for_reading(const std::string& path) {
  const std::wstring long_path = long_path_form(path);
  return long_path.empty() ? nullptr : _wfopen(long_path.c_str(), L"rb");
}
