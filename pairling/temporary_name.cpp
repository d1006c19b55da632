#include "pairling/temporary_name.h"

#include <charconv>
#include <cstddef>

namespace {

constexpr std::string_view prefix = ".pairling-";
constexpr std::string_view suffix = ".tmp";

// value in digits hexadecimal digits (16 at most), zeros first.
std::string hex(std::uint64_t value, std::size_t digits) {
  char text[16];
  const char* end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  const auto length = static_cast<std::size_t>(end - text);
  return std::string(digits > length ? digits - length : 0, '0').append(text, length);
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string host_mark(std::string_view host_name) {
  // FNV-1a, folded to 32 bits: a mark, not a secret.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : host_name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hex((hash ^ (hash >> 32)) & 0xffffffffULL, 8);
}

std::string temporary_name(std::string_view host, std::uint64_t pid, std::uint64_t random) {
  std::string name(prefix);
  name += host;
  name += '-';
  name += std::to_string(pid);
  name += '-';
  name += hex(random, 16);
  name += suffix;
  return name;
}

bool read_temporary_name(std::string_view name, std::string& host, std::uint64_t& pid) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // HOST-PID-RANDOM
  if (rest.size() < 8 + 1 + 1 + 1 + 16 || !is_hex(rest.substr(0, 8)) || rest[8] != '-' ||
      rest[rest.size() - 17] != '-' || !is_hex(rest.substr(rest.size() - 16))) {
    return false;
  }
  const std::string_view digits = rest.substr(9, rest.size() - 9 - 17);
  if (digits.empty() || digits.front() == '0') return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  host = std::string(rest.substr(0, 8));
  pid = value;
  return true;
}
