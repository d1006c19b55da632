// How large a batch of copies grows: about two seconds of the device's work, never more than
// twice the batch before, never more than the largest batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "pairling/copy_pass.h"

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

}  // namespace

TEST(BatchSize, IsWhatTheDeviceFlushesInTwoSecondsWithinItsBounds) {
  using std::chrono::milliseconds;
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
  };
  for (const row& r : rows) {
    EXPECT_EQ(next_batch_bytes(r.limit, r.flushed, r.flush_time), r.next) << r.what;
  }
}
