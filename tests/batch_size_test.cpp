// How large a batch of copies grows: about two seconds of the device's work, never more than
// twice the batch before, never more than the largest batch. And when one flush of the whole file
// system may serve a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "pairling/copy_pass.h"
#include "pairling/posix/native.h"

namespace {

constexpr std::uint64_t KiB = std::uint64_t{1} << 10;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

}  // namespace

TEST(BatchSize, IsWhatTheDeviceFlushesInTwoSecondsWithinItsBounds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct row {
    const char* what;
    std::uint64_t limit;
    std::uint64_t flushed;
    std::chrono::nanoseconds flush_time;
    std::uint64_t next;
  };
  const row rows[] = {
      {"a card at 8 MiB/s", 16 * MiB, 16 * MiB, milliseconds(2000), 16 * MiB},
      {"a stick at 4 MiB/s shrinks it", 16 * MiB, 16 * MiB, milliseconds(4000), 8 * MiB},
      {"a fast disk doubles it", 16 * MiB, 16 * MiB, milliseconds(20), 32 * MiB},
      {"never past the largest batch", 200 * MiB, 200 * MiB, milliseconds(10), 256 * MiB},
      {"a flush too quick to time", 16 * MiB, 16 * MiB, milliseconds(0), 32 * MiB},
      {"a batch cut short by time grows by rate", 64 * MiB, 4 * MiB, milliseconds(1000), 8 * MiB},
      {"a very slow device: the least batch", 16 * MiB, 1 * MiB, milliseconds(100000), 1 * MiB},
      {"empty files tell no pace", 16 * MiB, 0, milliseconds(10), 1 * MiB},
      {"one archive of 10 GiB flushed in 1000 s", 16 * MiB, 10240 * MiB, seconds(1000),
       10240 * MiB / 500},
      {"a huge rate: the largest batch", 256 * MiB, 1ULL << 62, milliseconds(1), 256 * MiB},
      {"a huge limit keeps to the largest batch", 1ULL << 63, 16 * MiB, seconds(1), 32 * MiB},
  };
  for (const row& r : rows) {
    EXPECT_EQ(next_batch_bytes(r.limit, r.flushed, r.flush_time), r.next) << r.what;
  }
}

TEST(BatchSize, AWholeFileSystemIsFlushedOnlyForASmallBatchWithLittleElseUnwritten) {
  struct row {
    const char* what;
    std::uint64_t own;
    std::uint64_t unflushed;
    bool whole;
  };
  const row rows[] = {
      {"a small batch on a quiet machine", 1 * MiB, 1 * MiB + 76 * KiB, true},
      {"a small batch the counters have partly written already", 1 * MiB, 0, true},
      {"another writer's gigabytes", 1 * MiB, 2048 * MiB, false},
      {"a little of others', within a quarter of the batch and 1 MiB", 4 * MiB, 6 * MiB, true},
      {"more of others' than that", 4 * MiB, 6 * MiB + 1, false},
      {"a batch past one piece, on a quiet machine", 4 * MiB + 1, 4 * MiB + 1, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(flushing_all_costs_little_more(r.own, r.unflushed), r.whole) << r.what;
  }
}
