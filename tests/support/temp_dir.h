#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class scoped_temp_dir {
 public:
  scoped_temp_dir();
  ~scoped_temp_dir();
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path named by UTF-8 text, on every system.
std::filesystem::path from_utf8(std::string_view text);

// Writes content to path, replacing what was there.
void write_file(const std::filesystem::path& path, std::string_view content);

// Whether the files at a and b hold the same bytes, read a piece at a time (for large files).
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes content at offset of the existing file at path, in place.
void write_at(const std::filesystem::path& path, std::uint64_t offset, std::string_view content);

// Returns the whole content of path; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// What a directory holds, one level deep: each entry's name (in UTF-8) mapped to "file:" and its
// content, "dir", "link:" and its target, or "other".
std::map<std::string, std::string> describe_directory(const std::filesystem::path& path);
