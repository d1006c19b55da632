#pragma once

#include <chrono>
#include <cstdint>

// How much of a copy goes to storage at once: a piece of about a fifth of a second of the pace the
// device was last seen to write at, one piece under way at a time (docs/design.md, Batches and
// durability).

// The time a piece aims to take; a piece's least (and first) and most bytes; the bytes a pace is
// measured over at least before it grows a piece.
inline constexpr std::chrono::milliseconds piece_time{200};
inline constexpr std::uint64_t least_piece_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t most_piece_bytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t least_measured_bytes = std::uint64_t{8} << 20;

// What a device that wrote bytes in took writes in span, within least and most (most where it took
// no time at all).
std::uint64_t bytes_at_pace(std::uint64_t bytes, std::chrono::nanoseconds took,
                            std::chrono::nanoseconds span, std::uint64_t least, std::uint64_t most);

// The piece after one of last bytes, where bytes reached storage in took: piece_time at that pace,
// at most twice last, within least_piece_bytes and most_piece_bytes.
std::uint64_t next_piece_bytes(std::uint64_t last, std::uint64_t bytes,
                               std::chrono::nanoseconds took);

// A device's pace as a run sees it: the piece it sizes, and the bytes that reached storage since
// it was last sized, and since when (the epoch: not timed, nothing being under way).
struct device_pace {
  std::uint64_t piece = least_piece_bytes;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point since{};
};

// Counts bytes more on storage at now; untimed, starts timing instead. Sizes the piece once
// piece_time has passed since it was last sized: smaller at once, larger only over
// least_measured_bytes.
void count_written(device_pace& pace, std::uint64_t bytes,
                   std::chrono::steady_clock::time_point now);

// Stops timing: nothing is under way until the next count_written, which starts it again.
void stop_timing(device_pace& pace);
