#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "pairling/linux/result.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: one flush for a whole small batch where nobody else's data would be paid for (syncfs).
// The write-back of copies in pieces is pacing.cpp's.

namespace {

// The value in bytes of the field (such as "Dirty:") of the text of /proc/meminfo.
std::optional<std::uint64_t> meminfo_field(const char* text, const char* field) {
  const char* at = std::strstr(text, field);
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(at + std::strlen(field), &end, 10);
  if (end == at + std::strlen(field)) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024;
}

// What the machine holds written but not yet on storage, on any file system.
std::optional<std::uint64_t> unflushed_bytes() {
  const std::optional<std::string> text = read_proc_text("/proc/meminfo");
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> dirty = meminfo_field(text->c_str(), "\nDirty:");
  const std::optional<std::uint64_t> writeback = meminfo_field(text->c_str(), "\nWriteback:");
  if (!dirty || !writeback) return std::nullopt;
  return *dirty + *writeback;
}

}  // namespace

native_result native_flush_file_system_alone(int dir_fd, std::uint64_t own_bytes) {
  // One syncfs commits a small batch at once, where a flush per file would flush the device's
  // cache once per file: for many small archives on a fast disk, most of the run's time.
  const std::optional<std::uint64_t> unflushed = unflushed_bytes();
  if (!unflushed || !flushing_all_costs_little_more(own_bytes, *unflushed)) {
    return native_result::not_served;
  }
  return result_of(syncfs(dir_fd));
}
