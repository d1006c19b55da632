#include "pairling/write_back_pace.h"

#include <algorithm>

std::uint64_t bytes_at_pace(std::uint64_t bytes, std::chrono::nanoseconds took,
                            std::chrono::nanoseconds span, std::uint64_t least,
                            std::uint64_t most) {
  if (took.count() <= 0) return most;
  // In floating point: a large file flushed slowly would overflow any product of bytes and
  // nanoseconds.
  const double in_span = static_cast<double>(bytes) * std::chrono::duration<double>(span).count() /
                         std::chrono::duration<double>(took).count();
  if (in_span >= static_cast<double>(most)) return most;
  return std::max(static_cast<std::uint64_t>(in_span), least);
}

std::uint64_t next_piece_bytes(std::uint64_t last, std::uint64_t bytes,
                               std::chrono::nanoseconds took) {
  const std::uint64_t most =
      std::clamp(std::min(last, most_piece_bytes) * 2, least_piece_bytes, most_piece_bytes);
  return bytes_at_pace(bytes, took, piece_time, least_piece_bytes, most);
}

void count_written(device_pace& pace, std::uint64_t bytes,
                   std::chrono::steady_clock::time_point now) {
  if (pace.since == std::chrono::steady_clock::time_point{}) {
    pace.since = now;
    pace.bytes = 0;
    return;
  }
  pace.bytes += bytes;
  // A wait that returns at once, its data written meanwhile, says nothing of the pace alone.
  if (now - pace.since < piece_time) return;
  const std::uint64_t next = next_piece_bytes(pace.piece, pace.bytes, now - pace.since);
  // A run that wrote little never grows its pieces, so that its calls are the same on every run;
  // a device that slowed down shrinks them at once.
  if (next > pace.piece && pace.bytes < least_measured_bytes) return;
  pace.piece = next;
  pace.bytes = 0;
  pace.since = now;
}

void stop_timing(device_pace& pace) {
  pace.since = {};
  pace.bytes = 0;
}
