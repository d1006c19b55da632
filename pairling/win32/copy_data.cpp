#include "pairling/win32/copy_data.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "pairling/win32/calls.h"
#include "pairling/win32/durability.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

// The attributes a file can be given; the others (compressed, encrypted, ...) are the file
// system's.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source) {
  const DWORD attributes = source.dwFileAttributes & settable_attributes;
  // Read-only last: wine keeps the other attributes where the file can be written, so it could not
  // take the hidden one away from a file already read-only.
  return set_basic_information(copy, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY},
                               &source.ftLastWriteTime) &&
         ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
          set_basic_information(copy, attributes, nullptr));
}

bool copy_data(HANDLE from, HANDLE to, device_pace& pace, std::uint64_t& written) {
  const copy_in_progress copying;
  // Timed while the copy is made alone: what the run does between copies is no writing.
  count_written(pace, 0, std::chrono::steady_clock::now());
  struct timing_stopped {
    device_pace& pace;
    ~timing_stopped() { stop_timing(pace); }
  } const stopped{pace};
  // A mebibyte a call whatever the pace, so that a copy makes the same calls on every run.
  constexpr DWORD at_once = 1 << 20;
  std::vector<char> buffer(at_once);
  written = 0;
  std::uint64_t unflushed = 0;
  for (;;) {
    if (*cancel_flag()) return false;
    DWORD got = 0;
    if (!calls().ReadFile(from, buffer.data(), at_once, &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD put = 0;
    if (!waiting_out_a_hold(
            [&] { return calls().WriteFile(to, buffer.data(), got, &put, nullptr); }) ||
        put != got) {
      return false;
    }
    written += got;
    unflushed += got;
    if (unflushed >= pace.piece) {
      if (!flush_piece(to, unflushed, pace)) return false;
      unflushed = 0;
    }
  }
}
