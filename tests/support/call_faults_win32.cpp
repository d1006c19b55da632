// Linked into the test build of pairling alone (pairling_with_faults.exe), never into the program
// users run: before the program begins, every entry of its table of Windows calls is put behind
// one that counts its calls and can fail one of them.
//
//   PAIRLING_FAULT=ENTRY:N:ERROR   the N-th call of ENTRY (counted from 1) fails with the Windows
//                                  error ERROR (a number), as the system fails it;
//   PAIRLING_FAULT=ENTRY:N:end     the process ends there (TerminateProcess, status 1), as Task
//                                  Manager ends it, before the call is made, its other threads
//                                  held where they are first;
//   PAIRLING_FAULT=ENTRY:N:ctrl_c  the console's Ctrl-C comes to the process there, and the call
//                                  is made once the program has taken it (a call made while the
//                                  program holds interruptions would wait for ever);
//   PAIRLING_FAULT_MARK=PATH       the file made when that moment comes, so that a sweep knows
//                                  the run reached it, holding the full path of the file the
//                                  call was made on (its handle's or its path argument), in
//                                  UTF-8, where there is one, and for SetFileInformationByHandle
//                                  a line with what was to be set ("FileDispositionInfo 1" for
//                                  a deletion mark set, "... 0" taken back, else the class);
//   PAIRLING_REMOTE_DRIVES=1       every drive answers as a mapped network drive (DRIVE_REMOTE),
//                                  so that a folder on this machine's disk is copied in as a
//                                  share's is;
//   PAIRLING_CALL_COUNTS=PATH      where the counts of each entry's calls are written, one
//                                  "ENTRY COUNT" line each, as the program ends; made empty as
//                                  it begins, so that a run wine never started can be told.

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>

#include "pairling/win32/calls.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

enum class fails_by {
  false_value,
  invalid_handle,
  null_handle,
  invalid_attributes,
  unknown_type,
  error_code,
  status
};

#define PAIRLING_ENTRY_INDEX(name, how) entry_##name,
enum entry_index : std::size_t { PAIRLING_WINDOWS_CALLS(PAIRLING_ENTRY_INDEX) entry_count };
#undef PAIRLING_ENTRY_INDEX

#define PAIRLING_ENTRY_NAME(name, how) #name,
constexpr const char* entry_names[entry_count] = {PAIRLING_WINDOWS_CALLS(PAIRLING_ENTRY_NAME)};
#undef PAIRLING_ENTRY_NAME

std::atomic<unsigned> counts[entry_count];

// The fault asked for: at the call_number-th call of entry, error, or the end of the process.
struct fault {
  std::size_t entry = entry_count;
  unsigned call_number = 0;
  bool ends_process = false;
  bool interrupts = false;
  DWORD error = 0;
};
fault chosen;
std::wstring mark_path;
std::wstring counts_path;

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  value.resize(length >= 32768 ? 0 : length);
  return value;
}

// The NTSTATUS that the native calls give for error.
LONG status_of(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
      return static_cast<LONG>(0xC000007FUL);  // STATUS_DISK_FULL
    case ERROR_ACCESS_DENIED:
      return static_cast<LONG>(0xC0000022UL);
    case ERROR_SHARING_VIOLATION:
      return static_cast<LONG>(0xC0000043UL);
    case ERROR_LOCK_VIOLATION:
      return static_cast<LONG>(0xC0000054UL);  // STATUS_FILE_LOCK_CONFLICT
    case ERROR_NETNAME_DELETED:
      return static_cast<LONG>(0xC00000C9UL);  // STATUS_NETWORK_NAME_DELETED
    case ERROR_IO_DEVICE:
      return static_cast<LONG>(0xC0000185UL);  // STATUS_IO_DEVICE_ERROR
    default:
      return static_cast<LONG>(0xC0000001UL);  // STATUS_UNSUCCESSFUL
  }
}

HANDLE(WINAPI* real_create_file)
(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) = nullptr;

// The full path of the file a call is made on, from its first argument; "" where it names none.
template <typename First>
std::wstring target_of(First first) {
  if constexpr (std::is_same_v<First, HANDLE>) {
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(first, path.data(), 32768, FILE_NAME_NORMALIZED);
    path.resize(length >= 32768 ? 0 : length);
    return path;
  } else if constexpr (std::is_same_v<First, LPCWSTR>) {
    return first == nullptr ? std::wstring() : std::wstring(first);
  } else {
    return std::wstring();
  }
}

// What SetFileInformationByHandle was to set, from its further arguments; "" for other calls.
template <typename... Rest>
std::string setting_of(Rest... rest) {
  if constexpr (sizeof...(Rest) >= 2) {
    const auto arguments = std::make_tuple(rest...);
    if constexpr (std::is_same_v<std::tuple_element_t<0, std::tuple<Rest...>>,
                                 FILE_INFO_BY_HANDLE_CLASS>) {
      const FILE_INFO_BY_HANDLE_CLASS kind = std::get<0>(arguments);
      if (kind != FileDispositionInfo) return "\nclass " + std::to_string(kind);
      const auto* disposition = static_cast<const FILE_DISPOSITION_INFO*>(std::get<1>(arguments));
      return disposition->DeleteFile ? "\nFileDispositionInfo 1" : "\nFileDispositionInfo 0";
    }
  }
  return "";
}

// Makes the mark that says the fault's moment came, holding target and setting.
void leave_mark(const std::wstring& target, const std::string& setting) {
  if (mark_path.empty()) return;
  const HANDLE mark =
      real_create_file(mark_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return;
  std::string text(4 * target.size(), '\0');
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, target.data(), static_cast<int>(target.size()), text.data(),
                          static_cast<int>(text.size()), nullptr, nullptr);
  DWORD written = 0;
  text.resize(length > 0 ? length : 0);
  text += setting;
  WriteFile(mark, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(mark);
}

// Gives the process the console's Ctrl-C as a console gives it, on a thread of its own at
// kernel32's CtrlRoutine, and waits until the program has taken it (its copy in progress
// canceled) or no handler took it.
void interrupt_here() {
  const auto ctrl_routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (ctrl_routine == nullptr) return;
  const HANDLE thread = CreateThread(
      nullptr, 0, ctrl_routine, reinterpret_cast<void*>(std::uintptr_t{CTRL_C_EVENT}), 0, nullptr);
  if (thread == nullptr) return;
  while (*cancel_flag() == FALSE && WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
  }
  CloseHandle(thread);
}

// ntdll's walk over a process's threads, which takes no lock a held thread may hold (the heap's,
// the loader's): found as the program begins.
using next_thread_call = LONG(NTAPI*)(HANDLE process, HANDLE after, ACCESS_MASK access,
                                      ULONG attributes, ULONG flags, HANDLE* next);
next_thread_call next_thread = nullptr;

// Ends the process as Task Manager ends it, every thread where it is: the other threads are held
// first, until a walk finds none new, so that none goes on past this moment. (Ended while they
// ran on, wine's teardown was seen to kill the process with SIGSEGV or SIGKILL instead. A hold is
// not waited for: a thread whose maker was held as it made it would never report its stop.)
[[noreturn]] void end_process_here() {
  constexpr ACCESS_MASK access = THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION;
  for (bool held_one = next_thread != nullptr; held_one;) {
    held_one = false;
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (next_thread(GetCurrentProcess(), thread, access, 0, 0, &next) >= 0) {
      if (thread != nullptr) CloseHandle(thread);
      thread = next;
      // Only a first hold is new.
      if (GetThreadId(thread) != GetCurrentThreadId() && SuspendThread(thread) == 0) {
        held_one = true;
      }
    }
    if (thread != nullptr) CloseHandle(thread);
  }
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);
}

// Counts a call of entry, made on the file first names. Returns the error it is to fail with, or
// 0 where it is to be made; ends the process where that was asked for.
template <typename First, typename... Rest>
DWORD fault_at(std::size_t entry, First first, Rest... rest) {
  const unsigned number = ++counts[entry];
  if (entry != chosen.entry || number != chosen.call_number) return 0;
  leave_mark(target_of(first), setting_of(rest...));
  if (chosen.ends_process) end_process_here();
  if (chosen.interrupts) interrupt_here();
  return chosen.error;
}

template <std::size_t entry, fails_by how, typename Call>
struct faulty;

// One entry put behind the count: Call's own type, calling convention and all.
template <std::size_t entry, fails_by how, typename Result, typename First, typename... Rest>
struct faulty<entry, how, Result(WINAPI*)(First, Rest...)> {
  static inline Result(WINAPI* real)(First, Rest...) = nullptr;

  static Result WINAPI call(First first, Rest... rest) {
    const DWORD error = fault_at(entry, first, rest...);
    if (error == 0) return real(first, rest...);
    SetLastError(error);
    if constexpr (how == fails_by::false_value) {
      return 0;
    } else if constexpr (how == fails_by::invalid_handle) {
      return INVALID_HANDLE_VALUE;
    } else if constexpr (how == fails_by::null_handle) {
      return nullptr;
    } else if constexpr (how == fails_by::invalid_attributes) {
      return INVALID_FILE_ATTRIBUTES;
    } else if constexpr (how == fails_by::unknown_type) {
      return FILE_TYPE_UNKNOWN;
    } else if constexpr (how == fails_by::error_code) {
      return static_cast<Result>(error);
    } else {
      return status_of(error);
    }
  }
};

using drive_type_entry =
    faulty<entry_GetDriveTypeW, fails_by::unknown_type, decltype(&::GetDriveTypeW)>;

// GetDriveTypeW where every drive is remote: counted, and failed where asked, as any entry.
UINT WINAPI remote_drive_type(LPCWSTR root) {
  const UINT type = drive_type_entry::call(root);
  return type == DRIVE_UNKNOWN ? type : DRIVE_REMOTE;
}

// Writes the counts file, empty where with_counts is false.
void write_counts_file(bool with_counts) {
  std::FILE* out = _wfopen(counts_path.c_str(), L"w");
  if (out == nullptr) return;
  for (std::size_t i = 0; with_counts && i < entry_count; ++i) {
    std::fprintf(out, "%s %u\n", entry_names[i], counts[i].load());
  }
  std::fclose(out);
}

// Reads PAIRLING_FAULT. Returns false where it is set and names no fault.
bool read_fault(const std::wstring& text) {
  if (text.empty()) return true;
  const std::size_t first = text.find(L':');
  const std::size_t second = first == std::wstring::npos ? first : text.find(L':', first + 1);
  if (second == std::wstring::npos) return false;
  const std::wstring name = text.substr(0, first);
  for (std::size_t i = 0; i < entry_count; ++i) {
    if (name == std::wstring(entry_names[i],
                             entry_names[i] + std::char_traits<char>::length(entry_names[i]))) {
      chosen.entry = i;
    }
  }
  chosen.call_number = static_cast<unsigned>(std::wcstoul(text.c_str() + first + 1, nullptr, 10));
  const std::wstring what = text.substr(second + 1);
  chosen.ends_process = what == L"end";
  chosen.interrupts = what == L"ctrl_c";
  chosen.error =
      chosen.ends_process || chosen.interrupts ? 0 : std::wcstoul(what.c_str(), nullptr, 10);
  return chosen.entry != entry_count && chosen.call_number > 0 &&
         (chosen.ends_process || chosen.interrupts || chosen.error != 0);
}

[[maybe_unused]] const bool installed = [] {
#define PAIRLING_PUT_BEHIND(name, how)                                         \
  faulty<entry_##name, fails_by::how, decltype(&::name)>::real = calls().name; \
  calls().name = &faulty<entry_##name, fails_by::how, decltype(&::name)>::call;
  PAIRLING_WINDOWS_CALLS(PAIRLING_PUT_BEHIND)
#undef PAIRLING_PUT_BEHIND
  real_create_file =
      faulty<entry_CreateFileW, fails_by::invalid_handle, decltype(&::CreateFileW)>::real;
  next_thread = reinterpret_cast<next_thread_call>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  if (!read_fault(environment(L"PAIRLING_FAULT"))) {
    std::fputs("pairling_with_faults: PAIRLING_FAULT names no entry, call and error\n", stderr);
    std::exit(2);
  }
  if (environment(L"PAIRLING_REMOTE_DRIVES") == L"1") calls().GetDriveTypeW = &remote_drive_type;
  mark_path = environment(L"PAIRLING_FAULT_MARK");
  counts_path = environment(L"PAIRLING_CALL_COUNTS");
  if (!counts_path.empty()) {
    write_counts_file(false);
    std::atexit([] { write_counts_file(true); });
  }
  return true;
}();

}  // namespace
