#include "pairling/win32/durability.h"

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pairling/win32/at_once.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/temporaries.h"

namespace {

// How many of a batch's copies are flushed at once. Flushed one after another, each flush waits
// for the disk on its own (a journal commit of its own on ext4 under wine); flushed together, the
// disk commits them together, and a share's server answers them together.
constexpr std::size_t flushes_at_once = 16;

}  // namespace

bool make_durable(std::span<const held_copy_handle> batch, std::size_t& durable) {
  // The copies are flushed together, by this thread and a few more; where no more can be
  // started, by those there are. A copy whose flush failed is not flushed again: no later flush
  // would tell that its data was lost.
  run_at_once(batch.size(), flushes_at_once, [&](std::size_t i) {
    auto& copy = static_cast<temporary&>(*batch[i]);
    if (!copy.flush_failed &&
        !waiting_out_a_hold([&] { return calls().FlushFileBuffers(copy.file) != 0; })) {
      copy.flush_failed = true;
    }
  });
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
