#include "pairling/win32/durability.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/temporaries.h"

namespace {

// How many of a batch's copies are flushed at once. Flushed one after another, each flush waits
// for the disk on its own (a journal commit of its own on ext4 under wine); flushed together, the
// disk commits them together, and a share's server answers them together.
constexpr std::size_t flushes_at_once = 16;

// A batch being flushed by a few threads at once, each taking the next copy not yet flushed.
struct batch_flush {
  std::span<const held_copy_handle> batch;
  std::atomic<std::size_t> next{0};
};

void flush_copies(batch_flush& work) {
  for (std::size_t i = work.next++; i < work.batch.size(); i = work.next++) {
    auto& copy = static_cast<temporary&>(*work.batch[i]);
    if (!copy.flush_failed &&
        !waiting_out_a_hold([&] { return calls().FlushFileBuffers(copy.file) != 0; })) {
      copy.flush_failed = true;
    }
  }
}

DWORD WINAPI flushing_thread(void* work) {
  flush_copies(*static_cast<batch_flush*>(work));
  return 0;
}

}  // namespace

bool make_durable(std::span<const held_copy_handle> batch, std::size_t& durable) {
  // The copies are flushed together, by this thread and a few more; where no more can be
  // started, by those there are. A copy whose flush failed is not flushed again: no later flush
  // would tell that its data was lost.
  batch_flush work{batch};
  std::vector<HANDLE> helpers;
  while (helpers.size() + 1 < std::min(batch.size(), flushes_at_once)) {
    const HANDLE helper = CreateThread(nullptr, 64 * 1024, flushing_thread, &work,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (helper == nullptr) break;
    helpers.push_back(helper);
  }
  flush_copies(work);
  // The helpers use work, which lives here: each is waited for, one by one where the wait for
  // all of them together fails.
  if (!helpers.empty() && WaitForMultipleObjects(static_cast<DWORD>(helpers.size()), helpers.data(),
                                                 TRUE, INFINITE) == WAIT_FAILED) {
    for (const HANDLE helper : helpers) WaitForSingleObject(helper, INFINITE);
  }
  for (const HANDLE helper : helpers) CloseHandle(helper);
  // The copies before the first whose flush failed are durable, and the flush of the rest then
  // fails at once, so that the error names that one's archive.
  for (durable = 0; durable < batch.size(); ++durable) {
    if (static_cast<const temporary&>(*batch[durable]).flush_failed) return durable > 0;
  }
  return true;
}

bool flush_piece(HANDLE copy, std::uint64_t bytes, device_pace& pace) {
  if (!waiting_out_a_hold([&] { return calls().FlushFileBuffers(copy) != 0; })) return false;
  count_written(pace, bytes, std::chrono::steady_clock::now());
  return true;
}

bool make_names_durable(const std::wstring& prefix) {
  // A rename is written through only where it is done as a copy; the folder's own flush puts its
  // entries on the disk (NTFS, FAT). Asking for it needs the right to add files, which the run
  // used already.
  const unique_handle folder = held(calls().CreateFileW(
      prefix.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder && calls().FlushFileBuffers(folder.get())) return true;
  // Where the file system, or a share's server, takes no such flush, nothing more can be asked:
  // the names rest on its own journal.
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      return true;
    default:
      return false;
  }
}
