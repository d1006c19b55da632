/*
 * Gives tests a scratch directory that cleans up after itself, and helpers to write, patch, read,
 * compare and list files in it. Content goes through binary streams, so bytes and line ends arrive
 * unchanged on each system. The writers throw when they fail, while the readers of content answer
 * with false or an empty string.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

scoped_temp_dir::scoped_temp_dir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory returns false for a directory that already exists, so one left by another run
  // is not taken over; another random name is tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("pairling-test-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Uses the error_code forms throughout, since an exception leaving a destructor would end the test
// program.
scoped_temp_dir::~scoped_temp_dir() {
  std::error_code ec;
  // Tests leave read-only files and directories behind, which some systems will not remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Changing permissions through a link would reach its target, which may lie outside this
    // directory. A directory gets its permissions before the iterator steps into it, so one that
    // could not be listed now can be.
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path from_utf8(std::string_view text) {
  // The char8_t string makes the path read the bytes as UTF-8; plain char would be taken in the
  // system's own narrow encoding on Windows.
  return fs::path(std::u8string(text.begin(), text.end()));
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or write leaves the stream in a failed state, so this one check covers them as
  // well as the flush.
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened equals nothing, not even another such file.
bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return false;
  std::string piece_a(1 << 20, '\0');
  std::string piece_b(1 << 20, '\0');
  for (;;) {
    first.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
    second.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
    if (first.gcount() != second.gcount()) return false;
    // Only the bytes just read count, as a short read leaves older ones behind them. Files of 1.5
    // MiB compare 1048576 bytes, then 524288, then read 0 and are equal.
    if (piece_a.compare(0, static_cast<std::size_t>(first.gcount()), piece_b, 0,
                        static_cast<std::size_t>(second.gcount())) != 0) {
      return false;
    }
    if (first.gcount() == 0) return true;
  }
}

void write_at(const fs::path& path, std::uint64_t offset, std::string_view content) {
  // Opening for both reading and writing keeps the present content and fails if the file is
  // missing, which the check after the write reports.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // A block copy, not a character loop: sanitizer builds read large files through here.
  content << file.rdbuf();
  return std::move(content).str();
}

std::map<std::string, std::string> describe_directory(const fs::path& path) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    const std::u8string utf8 = entry.path().filename().u8string();
    const std::string name(utf8.begin(), utf8.end());
    // Links come first because the other two tests follow them: a link to a directory would
    // otherwise be listed as "dir", and a dangling one as "other".
    if (entry.is_symlink()) {
      entries[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "dir";
    } else if (entry.is_regular_file()) {
      entries[name] = "file:" + read_file(entry.path());
    } else {
      entries[name] = "other";
    }
  }
  return entries;
}
