/*
 * Runs discprobe as a child process on images written to temporary folders, and checks its exit
 * status and its output. The status carries the edition; standard output is expected to stay
 * empty, and standard error to speak just for a missing argument or an image that cannot be
 * opened. The usual path is to write an image, run the program to its end and compare, while the
 * FIFO test starts the program, feeds it as it runs and then collects its result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "discprobe/identifier.h"
#include "tests/support/expected_error.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

using namespace std::string_literals;

namespace {

run_result run_discprobe(const std::vector<std::string>& args) {
  return run_program(DISCPROBE_PATH, args);
}

}  // namespace

TEST(Discprobe, ClassifiesImagesByTheirFirstSixBytes) {
  struct row {
    const char* what;
    // A std::string, so that zero bytes count: with the s suffix, "RMCE01\0\0\0\0more" is 14
    // bytes, not cut at the first zero.
    std::string content;
    int status;
  };
  // The zero byte's literal is split because \001 would be read as one octal escape, leaving four
  // bytes where six are meant.
  const row rows[] = {
      {"japanese edition", "RMCJ01", status_japan},
      {"american edition", "RMCE01\0\0\0\0more"s, status_america},
      {"european edition", "RMCP01" + std::string(4096, 'x'), status_europe},
      {"carriage return and Ctrl-Z after the identifier", "RMCE01\r\n\x1a\r\n", status_america},
      {"lower case", "rmce01", status_unrecognised},
      {"other maker code", "RMCE02", status_unrecognised},
      {"shorter than six bytes", "RMCE0", status_unrecognised},
      {"empty", "", status_unrecognised},
      {"zero byte among the six",
       "RMC\0"
       "01"s,
       status_unrecognised},
      {"carriage return inside the identifier", "RMCE\r\n01", status_unrecognised},
  };
  scoped_temp_dir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto image = dir.path() / "image.iso";
    write_file(image, r.content);
    const run_result result = run_discprobe({image.string()});
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out, "");
    // Unrecognised content is a verdict, not an error: it gets no message, unlike a missing
    // argument, which ends with the same status.
    EXPECT_EQ(result.err, "");
  }
}

TEST(Discprobe, UsesOnlyTheFirstArgument) {
  scoped_temp_dir dir;
  write_file(dir.path() / "a.iso", "RMCP01");
  const run_result result = run_discprobe({(dir.path() / "a.iso").string(), "missing", "-x"});
  EXPECT_EQ(result.status, status_europe);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(Discprobe, ReportsEachFailure) {
  scoped_temp_dir dir;
  const std::string missing = (dir.path() / "missing.iso").string();
  // On POSIX a directory can be opened for reading and fail only when read; it must still be
  // reported as an image that cannot be opened.
  const std::string directory = dir.path().string();
  struct row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const row rows[] = {
      {"no argument", {}, status_unrecognised, expected_error("error: no argument")},
      {"missing file",
       {missing},
       status_cannot_open,
       expected_error("error:cannot open " + missing)},
      {"directory",
       {directory},
       status_cannot_open,
       expected_error("error:cannot open " + directory)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_result result = run_discprobe(r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, r.err);
  }
}

TEST(Discprobe, ReadsOnlyTheStartOfAHugeImage) {
  scoped_temp_dir dir;
  const auto image = dir.path() / "huge.iso";
  write_file(image, "RMCP01");
  std::error_code ec;
  // The first six bytes stay and zeros follow up to 8 GiB. The shift is made in uintmax_t because
  // 8 << 30 does not fit a 32-bit int.
  std::filesystem::resize_file(image, std::uintmax_t{8} << 30, ec);  // sparse where it can be
  if (ec) GTEST_SKIP() << "no room for a large file here";
  const run_result result = run_discprobe({image.string()});
  EXPECT_EQ(result.status, status_europe);
  EXPECT_EQ(result.err, "");
}

TEST(Discprobe, ReadsAnIdentifierThatArrivesAByteAtATime) {
  scoped_temp_dir dir;
  const auto pipe = dir.path() / "pipe";
  if (!make_fifo(pipe)) GTEST_SKIP() << "no FIFOs on this system";
  // Started without waiting for its end: the program waits for a writer on the FIFO, and the
  // writer is opened below.
  program_handle probe = start_program(DISCPROBE_PATH, {pipe.string()});
  // Opening the FIFO waits until discprobe has opened it too.
  std::FILE* writer = std::fopen(pipe.string().c_str(), "wb");
  ASSERT_NE(writer, nullptr);
  for (const char c : std::string("RMCE01")) {
    ASSERT_NE(std::fputc(c, writer), EOF);
    // Flushed byte by byte, with a pause for the reader, so that a read may return a single byte
    // and the program has to go on until it has six.
    ASSERT_EQ(std::fflush(writer), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(std::fclose(writer), 0);
  const run_result result = finish_program(std::move(probe));
  EXPECT_EQ(result.status, status_america);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(Discprobe, LeavesWhatFollowsTheIdentifierToTheNextReader) {
  if (!is_posix_system()) GTEST_SKIP() << "no POSIX shell on this system";
  // A pipe shared by discprobe and the command after it.
  const run_result result = run_program(
      "/bin/sh", {"-c", "printf 'RMCE01-rest' | { \"$0\" /dev/stdin; echo \"status $?\"; cat; }",
                  DISCPROBE_PATH});
  // Of the 11 bytes in the pipe discprobe may take six: one that read ahead would leave cat less
  // than "-rest". The shell passes DISCPROBE_PATH as $0, and echo prints the status before cat
  // runs.
  EXPECT_EQ(result.out, "status 1\n-rest");
  EXPECT_EQ(result.err, "");
}

TEST(Discprobe, OpensAnImageByAPathOfAnyLength) {
  scoped_temp_dir dir;
  std::filesystem::path deep = dir.path();
  // Six folders of 50 characters add 306 with their separators, past Windows' usual limit of 260
  // for a path, while each name stays within what file systems take.
  for (const char c : std::string("abcdef")) deep /= std::string(50, c);
  std::error_code ec;
  std::filesystem::create_directories(deep, ec);
  if (ec) GTEST_SKIP() << "the tests cannot make a path this long here";
  const auto image = deep / "image.iso";
  write_file(image, "RMCP01");
  ASSERT_GT(image.string().size(), 300u);
  const run_result result = run_discprobe({image.string()});
  EXPECT_EQ(result.status, status_europe);
  EXPECT_EQ(result.err, "");
}

TEST(Discprobe, OpensAFileWhoseNameADeviceHasOnWindows) {
  // Windows 10 takes "con.szs" or "nul.iso" for its console or its null device; on every system
  // they are files, by their whole path or by their name in the working directory.
  scoped_temp_dir dir;
  struct row {
    const char* name;
    const char* content;
    int status;
  };
  const row rows[] = {
      {"con.szs", "RMCE01", status_america},
      {"nul.iso", "RMCP01", status_europe},
      {"aux", "RMCJ01", status_japan},
  };
  // Made through the form that takes every name literally.
  const std::string literal = is_posix_system() ? "" : "\\\\?\\";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(literal + (dir.path() / r.name).string(), r.content);
    // The program gets the plain path, without the literal prefix, so it has to reach the file and
    // not the device by itself.
    EXPECT_EQ(run_discprobe({(dir.path() / r.name).string()}).status, r.status);
    const run_result by_name =
        run_program(DISCPROBE_PATH, {r.name}, {.working_directory = dir.path()});
    EXPECT_EQ(by_name.status, r.status);
    EXPECT_EQ(by_name.err, "");
    // Removed the same way: by its plain path the test's own clean-up would reach the device.
    std::filesystem::remove(literal + (dir.path() / r.name).string());
  }
}

TEST(Discprobe, ReportsAnImageItMayNotRead) {
  // Root reads a file whatever its mode, so the program has to run as another user for the refusal
  // to happen.
  const run_options options{.unprivileged = true};
  if (unsupported(options)) GTEST_SKIP() << posix_needs("root, to run as another user");
  scoped_temp_dir dir;
  const auto image = dir.path() / "locked.iso";
  write_file(image, "RMCJ01");
  give_to_unprivileged_user(dir.path());
  // Set after the content is written; with no permission bits even the file's owner is refused.
  std::filesystem::permissions(image, std::filesystem::perms::none);
  const run_result result = run_program(DISCPROBE_PATH, {image.string()}, options);
  EXPECT_EQ(result.status, status_cannot_open);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expected_error("error:cannot open " + image.string()));
}
