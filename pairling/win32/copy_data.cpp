#include "pairling/win32/copy_data.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pairling/win32/calls.h"
#include "pairling/win32/durability.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

// The attributes a file can be given; the others (compressed, encrypted, ...) are the file
// system's.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A mebibyte a call whatever the pace, so that a copy makes the same calls on every run.
constexpr DWORD at_once = 1 << 20;

// Where a source's zeros become holes, runs of them of this many bytes at such offsets: a whole
// number of clusters on every volume that keeps holes (NTFS's are 4 KiB to 64 KiB), and the unit
// in which NTFS gives a sparse file room.
constexpr std::size_t hole_unit = 64 * 1024;

struct byte_range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Whether from ends at size, as it did when it was looked at: a read there finds nothing. More
// is a source written to since.
bool ends_at(HANDLE from, std::uint64_t size) {
  char byte = 0;
  DWORD got = 0;
  OVERLAPPED position = at(size);
  if (calls().ReadFile(from, &byte, 1, &got, &position)) return got == 0;
  return GetLastError() == ERROR_HANDLE_EOF;
}

// Whether the source has holes: its file system marks it sparse, or it takes less room than its
// size (wine shows a POSIX file's holes only so).
bool looks_sparse(HANDLE from, const BY_HANDLE_FILE_INFORMATION& source, std::uint64_t size) {
  if ((source.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0) return true;
  FILE_STANDARD_INFO standard{};
  return calls().GetFileInformationByHandleEx(from, FileStandardInfo, &standard, sizeof standard) !=
             0 &&
         static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) < size;
}

// The ranges of from's first size bytes that hold data, as its file system keeps them
// (FSCTL_QUERY_ALLOCATED_RANGES). False where it does not answer, or answers no further.
bool allocated_ranges(HANDLE from, std::uint64_t size, std::vector<byte_range>& ranges) {
  FILE_ALLOCATED_RANGE_BUFFER asked{};
  asked.Length.QuadPart = static_cast<LONGLONG>(size);
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> answer(256);
  for (;;) {
    DWORD bytes = 0;
    const bool all =
        calls().DeviceIoControl(from, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked,
                                answer.data(), static_cast<DWORD>(answer.size() * sizeof answer[0]),
                                &bytes, nullptr) != 0;
    if (!all && GetLastError() != ERROR_MORE_DATA) return false;
    const auto from_offset = static_cast<std::uint64_t>(asked.FileOffset.QuadPart);
    std::uint64_t end = from_offset;
    for (std::size_t i = 0; i < bytes / sizeof answer[0]; ++i) {
      const auto offset = static_cast<std::uint64_t>(answer[i].FileOffset.QuadPart);
      end = std::min(offset + static_cast<std::uint64_t>(answer[i].Length.QuadPart), size);
      if (end > offset) ranges.push_back({offset, end - offset});
    }
    if (all || end >= size) return true;
    // The rest is asked for from the last range's end: an answer that got no further would be
    // asked again for ever.
    if (end <= from_offset) return false;
    asked.FileOffset.QuadPart = static_cast<LONGLONG>(end);
    asked.Length.QuadPart = static_cast<LONGLONG>(size - end);
  }
}

// What of a source of size bytes is copied, and whether its runs of zeros become holes.
struct data_plan {
  std::vector<byte_range> ranges;
  bool zeros_to_holes = false;
};

// A sparse source gives a sparse copy, where the copy can be one (FSCTL_SET_SPARSE; FAT and exFAT
// refuse it): of the ranges its file system keeps, or where it does not tell them (wine), of all
// of it with its runs of zeros made holes. Any other is copied whole.
data_plan plan_data(HANDLE from, HANDLE to, const BY_HANDLE_FILE_INFORMATION& source,
                    std::uint64_t size) {
  data_plan plan;
  DWORD none = 0;
  // A source smaller than a hole's unit could have no hole in its copy: it is not asked.
  if (size >= hole_unit && looks_sparse(from, source, size) &&
      calls().DeviceIoControl(to, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &none, nullptr) != 0) {
    if (allocated_ranges(from, size, plan.ranges)) return plan;
    plan.ranges.clear();
    plan.zeros_to_holes = true;
  }
  if (size > 0) plan.ranges.push_back({0, size});
  return plan;
}

// A copy under way: its files, its buffer and its pace; what it wrote, not yet flushed, and the
// end of its last write.
struct copy_state {
  HANDLE from;
  HANDLE to;
  bool zeros_to_holes;
  std::vector<char> buffer;
  device_pace& pace;
  std::uint64_t size;  // the source's, as it was looked at
  std::uint64_t written = 0;
  std::uint64_t unflushed = 0;
  std::uint64_t end = 0;
  bool end_seen = false;  // a read that asked for more than size found nothing more
  // Where each file's pointer is, unknown after a call that failed: a read or a write there
  // needs no position, which under wine asks its server to post the call's completion.
  std::uint64_t from_at = 0;
  std::uint64_t to_at = 0;
};

constexpr std::uint64_t unknown_position = ~std::uint64_t{0};

// The position to give a call at offset of a file whose pointer is at pointer: none where it is
// there already. A call on a file opened for synchronous use leaves its pointer after what it
// read or wrote, given a position or not.
OVERLAPPED* position_for(std::uint64_t offset, std::uint64_t pointer, OVERLAPPED& position) {
  return offset == pointer ? nullptr : &position;
}

// Writes length bytes of data at offset of the copy, flushing it once a piece of the pace is
// written since the last flush (flush_piece).
bool write_at(copy_state& copy, const char* data, std::size_t length, std::uint64_t offset) {
  if (length == 0) return true;
  DWORD put = 0;
  OVERLAPPED position = at(offset);
  if (!waiting_out_a_hold([&] {
        const bool wrote = calls().WriteFile(copy.to, data, static_cast<DWORD>(length), &put,
                                             position_for(offset, copy.to_at, position)) != 0;
        copy.to_at = wrote ? offset + put : unknown_position;
        return wrote;
      }) ||
      put != length) {
    return false;
  }
  copy.written += length;
  copy.unflushed += length;
  copy.end = offset + length;
  if (copy.unflushed < copy.pace.piece) return true;
  const std::uint64_t unflushed = copy.unflushed;
  copy.unflushed = 0;
  return flush_piece(copy.to, unflushed, copy.pace);
}

bool all_zero(const char* data, std::size_t length) {
  return std::all_of(data, data + length, [](char c) { return c == 0; });
}

// Copies range of the source to the same offset of the copy, a mebibyte a call, leaving out the
// whole hole_units of zeros where they become holes. An interruption cancels it between calls.
bool copy_range(copy_state& copy, byte_range range) {
  for (std::uint64_t done = 0; done < range.length;) {
    if (*cancel_flag()) return false;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(range.length - done, at_once));
    const std::uint64_t offset = range.offset + done;
    DWORD got = 0;
    OVERLAPPED position = at(offset);
    // A source that ends early, or goes on past its size, has changed under the copy. The read
    // that reaches the size asks for a byte more, which tells that without a call of its own.
    const bool to_size = offset + length == copy.size;
    const bool read =
        calls().ReadFile(copy.from, copy.buffer.data(), static_cast<DWORD>(length + to_size), &got,
                         position_for(offset, copy.from_at, position)) != 0;
    copy.from_at = read ? offset + got : unknown_position;
    if (!read || got != length) return false;
    copy.end_seen = copy.end_seen || to_size;
    const char* data = copy.buffer.data();
    std::size_t unwritten = 0;
    for (std::size_t unit = 0; copy.zeros_to_holes && unit < length;) {
      const std::size_t next = std::min(
          length, unit + hole_unit - static_cast<std::size_t>((offset + unit) % hole_unit));
      if (next - unit == hole_unit && all_zero(data + unit, hole_unit)) {
        if (!write_at(copy, data + unwritten, unit - unwritten, offset + unwritten)) return false;
        unwritten = next;
      }
      unit = next;
    }
    if (!write_at(copy, data + unwritten, length - unwritten, offset + unwritten)) return false;
    done += length;
  }
  return true;
}

}  // namespace

bool give_attributes(HANDLE copy, const BY_HANDLE_FILE_INFORMATION& source) {
  const DWORD attributes = source.dwFileAttributes & settable_attributes;
  // Read-only last: wine keeps the other attributes where the file can be written, so it could not
  // take the hidden one away from a file already read-only.
  return set_basic_information(copy, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY},
                               &source.ftLastWriteTime) &&
         ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
          set_basic_information(copy, attributes, nullptr));
}

bool copy_data(HANDLE from, HANDLE to, const BY_HANDLE_FILE_INFORMATION& source, device_pace& pace,
               std::uint64_t& written) {
  const copy_in_progress copying;
  // Timed while the copy is made alone: what the run does between copies is no writing.
  count_written(pace, 0, std::chrono::steady_clock::now());
  struct timing_stopped {
    device_pace& pace;
    ~timing_stopped() { stop_timing(pace); }
  } const stopped{pace};
  const std::uint64_t size = (std::uint64_t{source.nFileSizeHigh} << 32) | source.nFileSizeLow;
  const data_plan plan = plan_data(from, to, source, size);
  copy_state state{from, to, plan.zeros_to_holes, std::vector<char>(at_once + 1), pace, size};
  for (const byte_range& range : plan.ranges) {
    if (!copy_range(state, range)) return false;
  }
  written = state.written;
  // Holes up to the end leave the copy short of its size.
  if (!state.end_seen && !ends_at(from, size)) return false;
  if (state.end == size) return true;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return waiting_out_a_hold([&] {
    return calls().SetFileInformationByHandle(to, FileEndOfFileInfo, &end, sizeof end) != 0;
  });
}
