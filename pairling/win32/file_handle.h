#pragma once

#include <windows.h>

#include <memory>

#include "pairling/win32/calls.h"

// What the Windows folder's files share: an open file's handle, two of its settings, and how a
// call on a file the run made waits out another program's moment's hold on it.

struct handle_closer {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// handle, closed when the result goes; null for INVALID_HANDLE_VALUE.
inline unique_handle held(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Makes call (which returns whether it succeeded) on a file the run made or makes, again while it
// fails because another program holds that file a moment (an on-access scanner or an indexer
// that opened it as it was made), for about a second at most. Returns false where the last try
// failed, GetLastError telling why.
template <typename Call>
bool waiting_out_a_hold(Call call) {
  for (int tries = 1;; ++tries) {
    if (call()) return true;
    if (GetLastError() != ERROR_SHARING_VIOLATION || tries == 20) return false;
    Sleep(50);
  }
}

// Gives the open file attributes (a file without any gets FILE_ATTRIBUTE_NORMAL, since 0 leaves
// them as they are) and, where write_time is not null, that time of its last write.
inline bool set_basic_information(HANDLE file, DWORD attributes, const FILETIME* write_time) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (write_time != nullptr) {
    basic.LastWriteTime.LowPart = write_time->dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(write_time->dwHighDateTime);
  }
  return waiting_out_a_hold([&] {
    return calls().SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
  });
}

// Marks the open file for deletion, or takes the mark back: a file so marked goes once its last
// handle closes. Returns false where the file system cannot mark it.
inline bool mark_for_deletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return waiting_out_a_hold([&] {
    return calls().SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                              sizeof disposition) != 0;
  });
}

// Marks the open file, whose attributes are attributes, for deletion, even where it is read-only:
// such a file takes no mark, so the attribute goes for the mark and is given back at once (it is
// the file's, which its other names share). Returns false where the file stays.
inline bool mark_for_deletion_even_read_only(HANDLE file, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return mark_for_deletion(file, true);
  if (!set_basic_information(file, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}, nullptr)) {
    return false;
  }
  const bool marked = mark_for_deletion(file, true);
  set_basic_information(file, attributes, nullptr);
  return marked;
}
