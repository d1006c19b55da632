#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/expected_error.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

using file_list = std::vector<std::pair<std::string, std::string>>;  // name, content
using entries = std::map<std::string, std::string>;                  // as describe_directory
using copies = std::vector<std::pair<std::string, std::string>>;     // partner, source

inline constexpr int pairling_failure = -1;

inline run_result run_pairling(const std::vector<std::string>& args,
                               const run_options& options = {}) {
  return run_program(PAIRLING_PATH, args, options);
}

inline void write_files(const std::filesystem::path& dir, const file_list& files) {
  for (const auto& [name, content] : files) write_file(dir / from_utf8(name), content);
}

// The entries of a directory before a run plus a copy of each source under its partner's name.
inline entries with_partners(entries before, const copies& made) {
  for (const auto& [partner, source] : made) before[partner] = before.at(source);
  return before;
}

// The lines pairling writes for the copies made, in their order.
inline std::string copy_lines(const copies& made) {
  std::string out;
  for (const auto& [partner, source] : made) {
    out += partner;
    out += " has been copied from ";
    out += source;
    out += "\n";
  }
  return out;
}

// pairling's whole standard output for a run that made the copies.
inline std::string copy_report(const copies& made) {
  return copy_lines(made) + std::to_string(made.size()) + " szs files have been copied.\n";
}

// Checks that a run in dir made the copies, then stopped at the failed copy of source, and left
// dir holding what it held before plus those copies, and nothing else.
inline void expect_stopped_at(const std::string& source, const copies& made,
                              const run_result& result, const std::filesystem::path& dir,
                              const entries& before) {
  EXPECT_EQ(result.out, copy_lines(made));
  EXPECT_EQ(result.err, expected_error("error:fail to copy " + source));
  EXPECT_EQ(result.status, pairling_failure);
  EXPECT_EQ(describe_directory(dir), with_partners(before, made));
}
