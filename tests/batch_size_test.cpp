// How large a batch of copies grows: about two seconds of the device's work, never more than
// twice the batch before, never more than the largest batch. How large a piece of a copy sent to
// storage at once grows, by the same rule over a fifth of a second. And when one flush of the
// whole file system may serve a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "pairling/copy_pass.h"
#include "pairling/posix/native.h"
#include "pairling/write_back_pace.h"

namespace {

// The units of every size below. They are 64-bit, so that 10240 * MiB, far past 32 bits, does not
// overflow.
constexpr std::uint64_t KiB = std::uint64_t{1} << 10;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A size that follows the device's pace: the next, after one of last bytes where bytes were
// written in took.
struct pace_row {
  const char* what;
  std::uint64_t last;
  // The pace comes from this and took alone; last only limits how far the next size may grow.
  std::uint64_t bytes;
  std::chrono::nanoseconds took;
  std::uint64_t next;
};

// Both rules, for batches and for pieces, have this signature, so one check serves them. A row
// that differs is reported by its name and the rows after it still run.
void expect_next_sizes(std::uint64_t (*rule)(std::uint64_t, std::uint64_t,
                                             std::chrono::nanoseconds),
                       std::span<const pace_row> rows) {
  for (const pace_row& r : rows) EXPECT_EQ(rule(r.last, r.bytes, r.took), r.next) << r.what;
}

}  // namespace

TEST(BatchSize, IsWhatTheDeviceFlushesInTwoSecondsWithinItsBounds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The pace is bytes over took, and the next size is two seconds of it: 16 MiB in 4 s is 4 MiB/s,
  // hence 8 MiB. In the row cut short, 4 MiB in 1 s gives 8 MiB although the last batch was 64
  // MiB. The archive's 1000 s hold 500 spans of two seconds, hence the division by 500. Twice 1ULL
  // << 63 would wrap to 0 in 64 bits, so that row fails if last is doubled before it is limited.
  const pace_row rows[] = {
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
  expect_next_sizes(next_batch_bytes, rows);
}

TEST(BatchSize, AWholeFileSystemIsFlushedOnlyForASmallBatchWithLittleElseUnwritten) {
  struct row {
    const char* what;
    std::uint64_t own;
    // Everything not yet on storage, the batch's own bytes included, so the others' share is what
    // exceeds own. It can also be less than own, where a plain unsigned difference would wrap.
    std::uint64_t unflushed;
    bool whole;
  };
  // The edges are tested to the byte. For a batch of 4 MiB the others may have a quarter of it and
  // 1 MiB, 2 MiB together: 6 MiB unflushed passes and one byte more does not. The last row has
  // nothing of others', so it is the batch's own size that refuses it.
  const row rows[] = {
      {"a small batch on a quiet machine", 1 * MiB, 1 * MiB + 76 * KiB, true},
      {"a small batch the counters have partly written already", 1 * MiB, 0, true},
      {"another writer's gigabytes", 1 * MiB, 2048 * MiB, false},
      {"a little of others', within a quarter of the batch and 1 MiB", 4 * MiB, 6 * MiB, true},
      {"more of others' than that", 4 * MiB, 6 * MiB + 1, false},
      {"a batch past 4 MiB, on a quiet machine", 4 * MiB + 1, 4 * MiB + 1, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(flushing_all_costs_little_more(r.own, r.unflushed), r.whole) << r.what;
  }
}

TEST(WriteBackPace, APieceIsAFifthOfASecondOfTheDevicesPaceWithinItsBounds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A span of 200 ms here: 20 MiB in 2 s is 10 MiB/s, hence 2 MiB, however large the last piece
  // was. A flush of 0 ms has no pace and gives the upper limit, twice last. With last at 1ULL <<
  // 62 the limit is taken from 64 MiB, not from last, before doubling, and so ends at 64 MiB.
  const pace_row rows[] = {
      {"a card at 10 MiB/s", 2 * MiB, 2 * MiB, milliseconds(200), 2 * MiB},
      {"a card at 20 MiB/s grows it to 4 MiB", 2 * MiB, 4 * MiB, milliseconds(200), 4 * MiB},
      {"a card that slows to 10 MiB/s shrinks it at once", 16 * MiB, 20 * MiB, seconds(2), 2 * MiB},
      {"but never below the least piece", 4 * MiB, 4 * MiB, seconds(40), 1 * MiB},
      {"a fast disk at most doubles it", 1 * MiB, 1 * MiB, milliseconds(1), 2 * MiB},
      {"nor past the most", 48 * MiB, 48 * MiB, milliseconds(10), 64 * MiB},
      {"a flush too quick to time", 1 * MiB, 1 * MiB, milliseconds(0), 2 * MiB},
      {"a last piece past the most keeps to the most", 1ULL << 62, 1 * MiB, milliseconds(1),
       64 * MiB},
      {"nothing written tells no pace: the least", 2 * MiB, 0, milliseconds(10), 1 * MiB},
      {"one archive of 10 GiB flushed in 1000 s", 64 * MiB, 10240 * MiB, seconds(1000),
       10240 * MiB / 5000},
  };
  expect_next_sizes(next_piece_bytes, rows);
}

TEST(WriteBackPace, APieceFollowsWhatReachedStorageOverAFifthOfASecondAtLeast) {
  using std::chrono::milliseconds;
  // bytes reached storage at at (from a start an hour in), with timing stopped first where told.
  struct count {
    std::uint64_t bytes;
    milliseconds at;
    // Applied before this count, which then only starts the clock again and has its own bytes left
    // out.
    bool stopped_before = false;
  };
  struct row {
    const char* what;
    std::vector<count> counts;
    std::uint64_t piece;
  };
  // All at one moment: the first starts the clock, and no time passes for the other nine, so the
  // piece stays as it was.
  const std::vector<count> at_once(10, {1 * MiB, milliseconds(5)});
  // The empty count at 0 starts the clock, so all ten MiB are measured. At 205 ms they would allow
  // nearly 10 MiB, and doubling limits the piece to 2 MiB.
  std::vector<count> at_once_then_later = {{0, milliseconds(0)}};
  at_once_then_later.insert(at_once_then_later.end(), at_once.begin(), at_once.end());
  at_once_then_later.push_back({0, milliseconds(205)});
  // 40 MiB/s, measured twice: the piece doubles each time, to 4 MiB.
  const std::vector<count> grown = {
      {0, milliseconds(0)}, {8 * MiB, milliseconds(200)}, {8 * MiB, milliseconds(400)}};
  // 4 MiB in the 500 ms since the last sizing is 8 MiB/s, a fifth of which is 8 MiB / 5. Being
  // smaller, it needs no 8 MiB measured.
  std::vector<count> grown_then_slow = grown;
  grown_then_slow.push_back({4 * MiB, milliseconds(900)});
  // Without the stop, 1 MiB over 59.6 s would shrink the piece to the least. With it, the count at
  // 60'000 restarts the clock and the one 5 ms later comes too soon to size anything.
  std::vector<count> grown_then_idle = grown;
  grown_then_idle.push_back({1 * MiB, milliseconds(60'000), true});
  grown_then_idle.push_back({1 * MiB, milliseconds(60'005)});
  // Where growth is refused, bytes and clock run on: 4 MiB and then 3 MiB make 7 MiB, still under
  // 8. In the row after it, 7 MiB over 5 s is slow enough to give the least piece, which the piece
  // already is.
  const row rows[] = {
      {"the first count starts timing, its bytes not timed",
       {{64 * MiB, milliseconds(0)}},
       1 * MiB},
      {"waits that return at once size nothing within a fifth of a second", at_once, 1 * MiB},
      {"then grow it no more than twice", at_once_then_later, 2 * MiB},
      {"a fast device grows it only over 8 MiB at least",
       {{0, milliseconds(0)}, {4 * MiB, milliseconds(300)}, {3 * MiB, milliseconds(600)}},
       1 * MiB},
      {"however the run's calls are timed, under 8 MiB keeps the first piece",
       {{0, milliseconds(0)},
        {2 * MiB, milliseconds(1)},
        {3 * MiB, milliseconds(900)},
        {2 * MiB, milliseconds(5000)}},
       1 * MiB},
      {"a steady 40 MiB/s", grown, 4 * MiB},
      {"a card that slows down shrinks it at once, over few bytes", grown_then_slow, 8 * MiB / 5},
      {"the time nothing was under way says nothing of the pace", grown_then_idle, 4 * MiB},
  };
  // A device_pace takes the clock's epoch for "not timed", so a count at offset 0 must not fall on
  // it: the next count would start the timing over.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const row& r : rows) {
    device_pace pace;
    for (const count& c : r.counts) {
      if (c.stopped_before) stop_timing(pace);
      count_written(pace, c.bytes, start + c.at);
    }
    EXPECT_EQ(pace.piece, r.piece) << r.what;
  }
}
