// The programs as Windows batch files use them, run through the command interpreter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "discprobe/identifier.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs the batch file text, saved in dir as name, with dir as the working directory.
run_result run_batch(const fs::path& dir, const std::string& name, const std::string& text) {
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(dir / name, crlf);
  const char* interpreter = std::getenv("ComSpec");
  return run_program(interpreter != nullptr ? interpreter : "cmd.exe",
                     {"/c", (dir / name).string()}, {.working_directory = dir});
}

// The README's first fenced block in the language given.
std::string readme_block(const std::string& language) {
  std::ifstream readme(README_PATH);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (!inside && line == "```" + language) {
      inside = true;
    } else if (inside && line.starts_with("```")) {
      return block;
    } else if (inside) {
      block += line + "\n";
    }
  }
  return block;
}

}  // namespace

TEST(Cmd, AFolderPassedWithItsTrailingBackslashIsThatFolder) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}});
  // As a batch file dropped into the folder passes it.
  const fs::path program = fs::path(PAIRLING_PATH).make_preferred();
  const run_result result =
      run_batch(dir.path(), "pair.bat", "@\"" + program.string() + "\" \"%~dp0\"\n");
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.status, 0);
}

TEST(Cmd, TheReadmeExampleTellsEachEdition) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  const std::string example = readme_block("bat");
  ASSERT_NE(example.find("discprobe.exe game.iso"), std::string::npos);
  const std::string discprobe_folder =
      fs::path(DISCPROBE_PATH).parent_path().make_preferred().string();
  struct row {
    const char* image;
    std::string out;
  };
  const row rows[] = {
      {"RMCJ01", "region=J\n"},
      {"RMCE01", "region=E\n"},
      {"RMCP01", "region=P\n"},
      {"RMCK01", "not a known edition\n"},
  };
  for (const char* extension : {".bat", ".cmd"}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(extension) + " " + r.image);
      scoped_temp_dir dir;
      write_file(dir.path() / "game.iso", r.image);
      std::string script = "@echo off\nset PATH=" + discprobe_folder + ";%PATH%\n";
      script += example;
      script += "echo region=%region%\n";
      const run_result result = run_batch(dir.path(), std::string("probe") + extension, script);
      EXPECT_EQ(result.out, r.out);
    }
  }
}
