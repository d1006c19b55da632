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

copy_flusher::~copy_flusher() {
  if (thread_ == nullptr) return;
  AcquireSRWLockExclusive(&lock_);
  stopping_ = true;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
}

std::shared_ptr<handed_flush> copy_flusher::hand_over(HANDLE copy, std::uint64_t bytes,
                                                      std::uint64_t piece) {
  if (thread_ == nullptr) {
    // The program's own stack size, as the threads that work at once have (at_once.cpp).
    thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
    if (thread_ == nullptr) return nullptr;
  }
  // A handle of its own: the copy's may close (a later copy of its batch failing) while its
  // flush is under way, and its file, marked for deletion, then goes as the flush ends.
  HANDLE file = nullptr;
  if (!calls().DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &file, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  auto outcome = std::make_shared<handed_flush>();
  AcquireSRWLockExclusive(&lock_);
  while (bytes_under_way_ > 0 && bytes_under_way_ + bytes > piece) {
    SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  }
  jobs_.push_back({file, bytes, outcome});
  bytes_under_way_ += bytes;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
  return outcome;
}

void copy_flusher::wait_for_all() {
  AcquireSRWLockExclusive(&lock_);
  while (!jobs_.empty()) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  ReleaseSRWLockExclusive(&lock_);
}

DWORD WINAPI copy_flusher::run(void* flusher) {
  static_cast<copy_flusher*>(flusher)->flush_jobs();
  return 0;
}

void copy_flusher::flush_jobs() {
  AcquireSRWLockExclusive(&lock_);
  for (;;) {
    while (jobs_.empty() && !stopping_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    if (jobs_.empty()) break;
    const job next = jobs_.front();
    ReleaseSRWLockExclusive(&lock_);
    const bool flushed =
        waiting_out_a_hold([&] { return calls().FlushFileBuffers(next.file) != 0; });
    CloseHandle(next.file);
    next.outcome->failed = !flushed;
    AcquireSRWLockExclusive(&lock_);
    jobs_.pop_front();
    bytes_under_way_ -= next.bytes;
    WakeAllConditionVariable(&changed_);
  }
  ReleaseSRWLockExclusive(&lock_);
}

bool make_durable(std::span<const held_copy_handle> batch, copy_flusher& flusher,
                  std::size_t& durable) {
  // The copies handed to the flusher are flushed first, each once: a failure stays theirs.
  flusher.wait_for_all();
  for (const held_copy_handle& held : batch) {
    auto& copy = static_cast<temporary&>(*held);
    if (copy.handed != nullptr && copy.handed->failed) copy.flush_failed = true;
  }
  // The other copies are flushed together, by this thread and a few more; where no more can be
  // started, by those there are. A copy whose flush failed is not flushed again: no later flush
  // would tell that its data was lost.
  run_at_once(batch.size(), flushes_at_once, [&](std::size_t i) {
    auto& copy = static_cast<temporary&>(*batch[i]);
    if (!copy.flush_failed && copy.handed == nullptr &&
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

std::uint64_t first_piece_bytes(UINT drive_type) {
  // A disk writes 8 MiB in a tenth of a second or less; a card or a stick may take seconds, and
  // a share's pace is the network's.
  return drive_type == DRIVE_FIXED ? fixed_disk_first_piece : least_piece_bytes;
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
