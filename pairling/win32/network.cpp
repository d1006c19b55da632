#include "pairling/win32/network.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "pairling/win32/calls.h"

namespace {

// A local volume answers a question about its free space from memory, within a fraction of a
// millisecond even under wine on a busy machine; a share's client asks its server, a round trip
// each time (sshfs, NFS and SMB clients keep no such answer).
constexpr std::chrono::microseconds least_round_trip{3000};
constexpr int round_trips_timed = 2;

// The shortest of a few answers of the folder's volume about its free space: a round trip where
// it is a share. A failure is taken for none.
std::chrono::steady_clock::duration shortest_answer(const std::wstring& prefix) {
  auto shortest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < round_trips_timed; ++i) {
    ULARGE_INTEGER free{};
    const auto asked = std::chrono::steady_clock::now();
    if (!calls().GetDiskFreeSpaceExW(prefix.c_str(), &free, nullptr, nullptr)) {
      return std::chrono::steady_clock::duration::zero();
    }
    shortest = std::min(shortest, std::chrono::steady_clock::now() - asked);
  }
  return shortest;
}

}  // namespace

UINT drive_type_of(const std::wstring& prefix) {
  std::wstring root(prefix.size() + 1, L'\0');
  if (!calls().GetVolumePathNameW(prefix.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return DRIVE_UNKNOWN;
  }
  return calls().GetDriveTypeW(root.c_str());
}

bool reached_over_a_network(const std::wstring& prefix, UINT drive_type) {
  return prefix.starts_with(L"\\\\?\\UNC\\") || drive_type == DRIVE_REMOTE ||
         shortest_answer(prefix) > least_round_trip;
}
