#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

// Every call the folder's Windows files make of the system, in one table, so that a test build
// can fail any of them (tests/support/call_faults_win32.cpp). What the process computes alone (an
// access list read apart, a time compared) and what only ends its own objects (CloseHandle,
// LocalFree) is called directly.

// The native call that gives an open file a further name (FileLinkInformation), which the Win32
// API offers only by path.
extern "C" __declspec(dllimport) LONG NTAPI
    NtSetInformationFile(HANDLE file, void* status, void* information, ULONG length,
                         int information_class);

// The table's entries, each with how the call tells a failure: false_value (a BOOL of 0, the
// error from GetLastError), invalid_handle (INVALID_HANDLE_VALUE), null_handle,
// invalid_attributes (INVALID_FILE_ATTRIBUTES), unknown_type (FILE_TYPE_UNKNOWN, or
// DRIVE_UNKNOWN, the same 0), error_code (the error returned) or status (an NTSTATUS returned).
// clang-format off
#define PAIRLING_WINDOWS_CALLS(entry)                    \
  entry(CreateFileW, invalid_handle)                 \
  entry(ReadFile, false_value)                       \
  entry(WriteFile, false_value)                      \
  entry(FlushFileBuffers, false_value)               \
  entry(DuplicateHandle, false_value)                \
  entry(SetFileInformationByHandle, false_value)     \
  entry(GetFileInformationByHandle, false_value)     \
  entry(GetFileInformationByHandleEx, false_value)   \
  entry(GetFileType, unknown_type)                   \
  entry(GetFileAttributesW, invalid_attributes)      \
  entry(SetFileAttributesW, false_value)             \
  entry(DeleteFileW, false_value)                    \
  entry(FindFirstFileExW, invalid_handle)            \
  entry(FindNextFileW, false_value)                  \
  entry(NtSetInformationFile, status)                \
  entry(DeviceIoControl, false_value)                \
  entry(GetVolumeInformationByHandleW, false_value)  \
  entry(GetVolumePathNameW, false_value)             \
  entry(GetDriveTypeW, unknown_type)                 \
  entry(GetDiskFreeSpaceExW, false_value)            \
  entry(GetSecurityInfo, error_code)                 \
  entry(SetKernelObjectSecurity, false_value)        \
  entry(OpenProcessToken, false_value)               \
  entry(GetTokenInformation, false_value)            \
  entry(ConvertSidToStringSidW, false_value)         \
  entry(OpenProcess, null_handle)                    \
  entry(GetExitCodeProcess, false_value)             \
  entry(GetComputerNameW, false_value)               \
  entry(RegGetValueW, error_code)
// clang-format on

struct windows_calls {
#define PAIRLING_WINDOWS_CALL_MEMBER(name, fails_by) decltype(&::name) name = &::name;
  PAIRLING_WINDOWS_CALLS(PAIRLING_WINDOWS_CALL_MEMBER)
#undef PAIRLING_WINDOWS_CALL_MEMBER
};

// The table the folder's files call through: the system's own calls, unless a test build put
// others in their place before the program began.
inline windows_calls& calls() {
  static windows_calls table;
  return table;
}
