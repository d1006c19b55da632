#define _CRT_RAND_S  // rand_s, from the system's random source
#include "pairling/win32/temporaries.h"

#include <stdlib.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/win32/windows_text.h"
#include "pairling/temporary_name.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

// A random number from the system's source. Returns false where it has none to give.
bool random_number(std::uint64_t& value) {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
  value = (std::uint64_t{high} << 32) | low;
  return true;
}

}  // namespace

const std::string& this_host_mark() {
  static const std::string mark = [] {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    // Without a name, every machine is the same one: its temporaries are never taken for a dead
    // run's unless that run's process is gone here.
    if (!calls().GetComputerNameW(name, &length)) length = 0;
    std::wstring identity(name, length);
    // Set up with the system, in the 64-bit view of the registry also for a 32-bit program.
    wchar_t guid[64] = {};
    DWORD size = sizeof guid;
    if (calls().RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                             L"MachineGuid", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid,
                             &size) == ERROR_SUCCESS) {
      identity += L'/';
      identity += guid;
    }
    return host_mark(to_utf8(identity));
  }();
  return mark;
}

std::unique_ptr<temporary> make_temporary(const std::wstring& prefix) {
  for (int attempt = 0; attempt <= 100; ++attempt) {
    std::uint64_t random = 0;
    if (!random_number(random)) return nullptr;
    std::wstring path =
        prefix + to_wide(temporary_name(this_host_mark(), GetCurrentProcessId(), random));
    // Others may read it, as any file being written; nobody else may write, rename or remove it.
    // WRITE_DAC, to narrow its rights to its source's.
    HANDLE file = INVALID_HANDLE_VALUE;
    waiting_out_a_hold([&] {
      file = calls().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                 FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
      return file != INVALID_HANDLE_VALUE;
    });
    if (file == INVALID_HANDLE_VALUE) {
      // A name taken was never this run's.
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    // This run's from here on, and only now watched for an interruption.
    auto copy = std::make_unique<temporary>(file, std::move(path));
    copy->marked_for_deletion = mark_for_deletion(file, true);
    copy->mark = watch_temporary(file, &copy->marked_for_deletion);
    return copy;
  }
  return nullptr;
}

temporary::~temporary() {
  // Waits here for good once interrupted: the process ends before a failure could be reported.
  forget_temporary(mark);
  if (file == INVALID_HANDLE_VALUE) return;
  CloseHandle(file);
  // Marked, it went with the handle. Otherwise the name is still this run's own (nobody else
  // could rename or remove it while it was open) but for a moment now.
  if (!renamed && !linked && !marked_for_deletion) {
    calls().SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    calls().DeleteFileW(path.c_str());
  }
}

std::size_t temporaries_at_once() {
  // A temporary holds a handle; a process may hold millions.
  return 256;
}
