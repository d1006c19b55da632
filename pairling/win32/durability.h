#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "pairling/folder.h"
#include "pairling/write_back_pace.h"

// Putting copies, and then their names, on the disk.

// What became of a copy's flush handed to a copy_flusher, once copy_flusher::wait_for_all
// returned: whether it failed.
struct handed_flush {
  std::atomic<bool> failed{false};
};

// A thread that flushes the copies handed to it, in turn, while the run makes the next: a copy's
// data goes to the disk as the next copy is read and written, where flushed with its batch it
// would wait for the disk after the last. At most a piece of them is under way, so that an
// interruption waits for about a piece at most.
class copy_flusher {
 public:
  copy_flusher() = default;
  copy_flusher(const copy_flusher&) = delete;
  copy_flusher& operator=(const copy_flusher&) = delete;
  // Waits for the flushes under way, and ends the thread.
  ~copy_flusher();

  // Hands the flush of the open copy, of bytes, over to the thread, waiting first while more than
  // piece bytes would be under way. Null where it cannot be handed over (no thread, no second
  // handle): the copy is then flushed with its batch.
  std::shared_ptr<handed_flush> hand_over(HANDLE copy, std::uint64_t bytes, std::uint64_t piece);

  // Waits until every copy handed over is flushed.
  void wait_for_all();

 private:
  struct job {
    HANDLE file;  // a handle of the flusher's own, which it closes
    std::uint64_t bytes;
    std::shared_ptr<handed_flush> outcome;
  };
  static DWORD WINAPI run(void* flusher);
  void flush_jobs();

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  std::deque<job> jobs_;  // the front one being flushed
  std::uint64_t bytes_under_way_ = 0;
  bool stopping_ = false;
  HANDLE thread_ = nullptr;
};

// folder::make_durable: the copies flushed together, a failure naming its archive. The copies
// flusher took are waited for and not flushed again.
bool make_durable(std::span<const held_copy_handle> batch, copy_flusher& flusher,
                  std::size_t& durable);

// The piece the run's copies start with on a drive of drive_type (drive_type_of):
// fixed_disk_first_piece on a fixed disk, least_piece_bytes elsewhere (a card, a stick, a share)
// and where the folder's volume cannot be told.
inline constexpr std::uint64_t fixed_disk_first_piece = std::uint64_t{8} << 20;
std::uint64_t first_piece_bytes(UINT drive_type);

// Puts the open copy's data on the disk, bytes of it written since its last flush, and counts
// them into pace: Windows' write-back returns at once, the data still in the cache, so a copy is
// flushed after each piece of pace, and an interruption waits for one piece at most.
bool flush_piece(HANDLE copy, std::uint64_t bytes, device_pace& pace);

// folder::make_names_durable, of the directory prefix.
bool make_names_durable(const std::wstring& prefix);
