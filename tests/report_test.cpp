// What pairling reports is what it did, however the run ends: a report that cannot be written,
// interruptions, a source written to during its copy, memory running out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/terminal_text.h"
#include "tests/support/disk_image.h"
#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A folder d in scratch of two small archives, a and b, and z, too large to join them in a run's
// first batch.
fs::path small_ones_then_a_large_one(const fs::path& scratch) {
  fs::path dir = new_folder(scratch);
  write_files(dir, {{"a.szs", patterned(64 * KiB, 'a')},
                    {"b.szs", patterned(64 * KiB, 'b')},
                    {"z.szs", patterned(24 * MiB, 'z')}});
  return dir;
}

// The partners dir holds, and the temporary files, by name.
std::set<std::string> partners_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_d.szs") || name.starts_with(".pairling-")) names.insert(name);
  }
  return names;
}

}  // namespace

TEST(Report, AReportThatCannotBeWrittenFailsTheRun) {
  using output = run_options::output;
  struct row {
    const char* what;
    output to;
    file_list files;
    copies made;  // the batch whose first line fails: its partners were named before it
  };
  const row rows[] = {
      {"a full device",
       output::full_device,
       {{"a.szs", "A"}, {"b.szs", "B"}},
       {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}},
      {"a closed stream",
       output::closed,
       {{"a.szs", "A"}, {"b.szs", "B"}},
       {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}},
      {"a reader that has gone",
       output::reader_gone,
       {{"a.szs", "A"}, {"b.szs", "B"}},
       {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}},
      {"a full device, nothing to copy", output::full_device, {{"a.txt", "A"}}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_options options{.standard_output = r.to};
    if (unsupported(options)) GTEST_SKIP() << "standard output cannot be redirected so here";
    scoped_temp_dir dir;
    write_files(dir.path(), r.files);
    const entries before = describe_directory(dir.path());
    const run_result result = run_pairling({dir.path().string()}, options);
    EXPECT_EQ(result.err, expected_error("error: cannot write to standard output"));
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_EQ(describe_directory(dir.path()), with_partners(before, r.made));
  }
}

TEST(Report, ARunWithNoStandardOutputAtAllMakesItsPartnersAndSucceeds) {
  // As a service, a scheduled task or a script that wants no window starts it on Windows: the
  // report has nowhere to go, and the status tells of the work alone.
  using output = run_options::output;
  struct row {
    const char* what;
    run_options options;
    file_list files;
    copies made;
  };
  const file_list two = {{"a.szs", "A"}, {"b.szs", "B"}};
  const copies both = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}};
  const row rows[] = {
      {"DETACHED_PROCESS", {.detached = true}, two, both},
      {"DETACHED_PROCESS, nothing to copy", {.detached = true}, {{"a.txt", "A"}}, {}},
      {"a null handle", {.standard_output = output::null_handle}, two, both},
      {"a null handle, nothing to copy",
       {.standard_output = output::null_handle},
       {{"a.txt", "A"}},
       {}},
      {"INVALID_HANDLE_VALUE", {.standard_output = output::invalid_handle}, two, both},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (unsupported(r.options)) GTEST_SKIP() << "Windows only: a POSIX program always has a stdout";
    scoped_temp_dir dir;
    write_files(dir.path(), r.files);
    const entries before = describe_directory(dir.path());
    const run_result result = run_pairling({dir.path().string()}, r.options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(describe_directory(dir.path()), with_partners(before, r.made));
  }
}

TEST(Report, CopyLinesComeBeforeTheErrorThatStopsTheRun) {
  const run_options options{.errors_into_output = true};
  if (unsupported(options)) GTEST_SKIP() << "standard error cannot be merged here";
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}, {"b.szs", "B"}, {"d.szs", "D"}});
  fs::create_directory(dir.path() / "c.szs");
  const run_result result = run_pairling({dir.path().string()}, options);
  EXPECT_EQ(result.out, copy_lines({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}) +
                            expected_error("error:fail to copy c.szs"));
  EXPECT_EQ(result.status, pairling_failure);
}

TEST(Report, NoLineIsWrittenForAPartnerWhoseNameCouldNotBeFlushed) {
  // strace makes the flushes fail on demand, wherever they come in the run.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to fail a flush");
  struct row {
    const char* what;
    bool only_the_directory;  // the flush of the directory's names, not of the data
    const char* inject;
    int sources;
    bool published;      // whether the failing batch's partners were named before the failure
    bool earlier_batch;  // whether a batch before the failing one was flushed and reported
  };
  const row rows[] = {
      {"the names' flush", true, "inject=fsync:error=EIO", 3, true, false},
      {"every flush", false, "inject=fsync,fdatasync,syncfs:error=EIO", 3, false, false},
      {"the second batch's names' flush", true, "inject=fsync:error=EIO:when=2", 300, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    file_list sources;
    copies all;
    for (int i = 0; i < r.sources; ++i) {
      sources.emplace_back(numbered(i, ".szs"), numbered(i, ""));
      all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
    }
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    write_files(dir, sources);
    const entries before = describe_directory(dir);
    // The leak checker of a sanitized build cannot work under a tracer.
    std::vector<std::string> args = {
        "-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", r.inject};
    if (r.only_the_directory) args.insert(args.end(), {"-P", dir.string()});
    args.insert(args.end(), {PAIRLING_PATH, dir.string()});
    const run_result result = run_program(strace_program, args);

    // The lines are those of the batches before the one whose flush failed, which the message
    // names by its first archive.
    const std::size_t reported = reported_partners(result.out).size();
    ASSERT_LT(reported, all.size());
    const copies made(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(reported));
    EXPECT_EQ(result.out, copy_lines(made));
    EXPECT_EQ(result.err, expected_error("error:fail to copy " + all[reported].second));
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_EQ(reported > 0, r.earlier_batch);
    // A failing batch's partners are whole where they were named, and a later run leaves them.
    EXPECT_EQ(describe_directory(dir), with_partners(before, r.published ? all : made));
    const run_result rerun = run_pairling({dir.string()});
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(describe_directory(dir), with_partners(before, all));
  }
}

TEST(Report, AnInterruptedRunLeavesNoTemporaryAndReportsExactlyWhatItMade) {
  // strace sends the signal at a chosen call, found in a first run's trace. a and b make the first
  // batch; z, past its room, the second. A signal that comes while partners are named or their
  // names flushed waits for their lines: it once ended the run with partners and no line. One that
  // comes as a is named stops the naming there: b is not named.
  if (!can_trace()) {
    GTEST_SKIP() << posix_needs("strace, to interrupt the run at a chosen call");
  }
  const copies first_batch = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}};
  struct row {
    const char* what;
    const char* call;
    std::string_view mark;  // the call is the first holding this
    const char* after;      // at or after the first line holding this
    const char* signal;
    copies made;
  };
  const row rows[] = {
      {"a's copy", "openat", temporary_made, "", "SIGTERM", {}},
      {"the first name", "linkat", "_d.szs", "", "SIGINT", {{"a_d.szs", "a.szs"}}},
      {"the names' flush", "fsync", "fsync(", "_d.szs", "SIGHUP", first_batch},
      {"the first line", "write", "write(1, ", "", "SIGINT", first_batch},
      {"z's copy", "openat", temporary_made, "write(1, \"b_d.szs", "SIGTERM", first_batch},
  };
  const std::map<std::string, int> statuses = {
      {"SIGINT", 1000 + 2}, {"SIGHUP", 1000 + 1}, {"SIGTERM", 1000 + 15}};
  scoped_temp_dir scratch;
  const fs::path dir = small_ones_then_a_large_one(scratch.path());
  const entries before = describe_directory(dir);
  const fs::path trace = scratch.path() / "trace";
  const std::string calls = "openat,linkat,fsync,write";
  for (const bool named_temporaries : {false, true}) {
    SCOPED_TRACE(named_temporaries ? "named temporaries" : "unnamed temporaries");
    const run_options options{.without_proc = named_temporaries};
    if (named_temporaries && (unsupported(options) || PROGRAMS_SANITIZED)) {
      std::cout << "skipped: named temporaries (need root, and /proc for the sanitizers)\n";
      continue;
    }
    for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      for (const auto& partner : partners_in(dir)) fs::remove(dir / partner);
      run_program(strace_program, traced_pairling(trace, calls, {}, dir), options);
      const int moment = call_number(trace, r.call, r.mark, r.after);
      ASSERT_GT(moment, 0);
      for (const auto& partner : partners_in(dir)) fs::remove(dir / partner);

      const std::string inject = "inject=" + std::string(r.call) + ":signal=" + r.signal +
                                 ":when=" + std::to_string(moment);
      const run_result result =
          run_program(strace_program, traced_pairling(trace, calls, {"-e", inject}, dir), options);
      EXPECT_EQ(result.status, statuses.at(r.signal));
      EXPECT_EQ(result.out, copy_lines(r.made));
      // Nothing but the sources and the partners reported, whole.
      EXPECT_EQ(describe_directory(dir), with_partners(before, r.made));
    }
  }
}

TEST(Report, ArchivesAheadOfALargeOneAreReportedBeforeItIsCopied) {
  // A batch closes before an archive that would take it past its limit (the first is 16 MiB),
  // so that the small ones are reported, and kept through Ctrl-C, without waiting for the large
  // one's copy and flush.
  if (!can_trace()) {
    GTEST_SKIP() << posix_needs("strace, to see the order of the calls");
  }
  scoped_temp_dir scratch;
  const fs::path dir = small_ones_then_a_large_one(scratch.path());
  const fs::path trace = scratch.path() / "trace";
  const run_result result =
      run_program(strace_program, traced_pairling(trace, "openat,write", {}, dir));
  EXPECT_EQ(result.out,
            copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"z_d.szs", "z.szs"}}));
  std::ifstream lines(trace);
  int line_number = 0;
  int reported = 0;    // the line of b's report
  int made = 0;        // files made: temporaries, unnamed or not
  int large_made = 0;  // the line of the third, the large archive's
  for (std::string line; std::getline(lines, line);) {
    ++line_number;
    if (line.find("write(1, \"b_d.szs has been copied") != std::string::npos) {
      reported = line_number;
    }
    if (line.find("openat(") != std::string::npos &&
        (line.find("O_TMPFILE") != std::string::npos ||
         line.find("O_CREAT") != std::string::npos) &&
        ++made == 3) {
      large_made = line_number;
    }
  }
  ASSERT_GT(reported, 0) << "b's line was never written";
  ASSERT_GT(large_made, 0) << "the large archive's copy was never made";
  EXPECT_LT(reported, large_made);
}

TEST(Report, ACopyOnADeviceThatSlowedDownIsReportedOnceItIsDurable) {
  // strace makes a call of the first copy's flush return after 2.5 s, past a batch's two seconds,
  // as on a card that slowed down mid-run: that copy is flushed, named and reported before the
  // others' data is waited for. Each copy's data is sent on its way, then waited for
  // (sync_file_range, twice a copy), then flushed with its metadata (fsync).
  if (!can_trace()) {
    GTEST_SKIP() << posix_needs("strace, to slow the flush down");
  }
  struct row {
    const char* what;
    const char* delayed;        // this call of the first copy's flush
    int first_wait_after_line;  // the first sync_file_range after a's line, counted from 1
    bool waits_for_pieces;      // delays a call only the Linux layer makes
  };
  const row rows[] = {
      // a's, b's and c's data were all written when a's fsync returned: then a's line.
      {"its fsync", "inject=fsync:delay_exit=2500000:when=1", 7, false},
      // a's data on the device, b's and c's under way: a's fsync and line, then b's wait.
      {"the wait for its data", "inject=sync_file_range:delay_exit=2500000:when=4", 5, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The portable build flushes each copy with its fsync alone.
    const bool in_pieces = flushes_in_pieces();
    if (r.waits_for_pieces && !in_pieces) continue;
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    write_files(dir, {{"a.szs", "A"}, {"b.szs", "B"}, {"c.szs", "C"}});
    const fs::path trace = scratch.path() / "trace";
    const run_result result =
        run_program(strace_program,
                    traced_pairling(trace, "fsync,sync_file_range,write", {"-e", r.delayed}, dir));
    EXPECT_EQ(result.out,
              copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"c_d.szs", "c.szs"}}));
    EXPECT_EQ(result.status, 0);
    // a's data flushed, then the folder's names, then a's line; the portable build, which
    // cannot tell a share from a local disk, flushes the partner it named after the folder too.
    const traced_call before_line = call_before(trace, "write(1, \"a_d.szs");
    EXPECT_EQ(before_line.name, "fsync");
    EXPECT_EQ(before_line.number, in_pieces ? 2 : 3);
    if (in_pieces) {
      EXPECT_EQ(call_number(trace, "sync_file_range", "", "write(1, \"a_d.szs"),
                r.first_wait_after_line);
    }
  }
}

TEST(Report, AnInterruptionClosesATemporaryBeforeItRemovesIt) {
  // Some shares' clients write a file as it is closed (rclone), or will not remove one still open
  // (smbnetfs): removed first, an interrupted run's temporary stayed on the server. Through
  // bindfs, with io_uring refused, the run copies one after another under a temporary name;
  // strace sends SIGINT the moment it is made.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to interrupt the run");
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const second_mount through(dir, scratch.path() / "mount");
  if (!through.mounted()) GTEST_SKIP() << posix_needs("root and bindfs");
  write_files(dir, {{"a.szs", patterned(64 * KiB, 'a')}});
  const fs::path trace = scratch.path() / "trace";
  const std::string calls = "openat,close,unlinkat";
  run_program(strace_program, traced_pairling(trace, calls, refusing_io_uring, through.root()));
  const int moment = call_number(trace, "openat", "O_CREAT");
  ASSERT_GT(moment, 0) << "the run made no temporary under a name";
  fs::remove(through.root() / "a_d.szs");

  std::vector<std::string> options = refusing_io_uring;
  options.insert(options.end(),
                 {"-e", "inject=openat:signal=SIGINT:when=" + std::to_string(moment)});
  run_program(strace_program, traced_pairling(trace, calls, options, through.root()));
  // The temporary's name and descriptor, then what the handler did with them, in its order.
  std::ifstream lines(trace);
  std::string name;
  std::string fd;
  std::vector<std::string> after_signal;
  bool interrupted = false;
  for (std::string line; std::getline(lines, line);) {
    if (interrupted) {
      after_signal.push_back(line);
    } else if (line.find("O_CREAT") != std::string::npos) {
      const std::size_t start = line.find(".pairling-");
      name = line.substr(start, line.find('"', start) - start);
      fd = line.substr(line.rfind("= ") + 2);
    } else if (line.find("--- SIGINT") != std::string::npos) {
      interrupted = true;
    }
  }
  ASSERT_TRUE(interrupted) << "the run was never interrupted";
  ASSERT_FALSE(name.empty());
  // The line of the first call after the signal that holds text (past the end where none does).
  const auto first_with = [&](const std::string& text) {
    return std::distance(
        after_signal.begin(),
        std::find_if(after_signal.begin(), after_signal.end(), [&](const std::string& line) {
          return line.find(text) != std::string::npos;
        }));
  };
  const auto closed = first_with("close(" + fd + ")");
  const auto removed = first_with("unlinkat(");
  ASSERT_LT(removed, std::ssize(after_signal)) << "the temporary was never removed";
  EXPECT_NE(after_signal[static_cast<std::size_t>(removed)].find(name), std::string::npos);
  EXPECT_LT(closed, removed) << "the temporary was removed while still open";
  EXPECT_EQ(partners_in(dir), std::set<std::string>{});
}

TEST(Report, AnInterruptionDuringALargeCopyOrItsFlushEndsTheRunAndKeepsWhatWasReported) {
  // A batch of its own for each archive: 20 MiB is past the first batch's 16. The data goes to
  // storage a piece at a time as it is copied, and the rest at the flush. strace sends SIGINT at a
  // call found in a first run's trace, after a's line: halfway through b's copy calls (a mebibyte
  // each, the same on every run, where the pieces follow the device's pace), or b's flush.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace");
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  write_files(dir, {{"a.szs", patterned(20 * MiB, 'a')}, {"b.szs", patterned(128 * MiB, 'b')}});
  const entries before = describe_directory(dir);
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program,
              traced_pairling(trace, "copy_file_range,pwrite64,fsync,write", {}, dir));
  const std::string copy_call =
      call_count(trace, "copy_file_range") > 0 ? "copy_file_range" : "pwrite64";
  const int first_of_b = call_number(trace, copy_call, "", "write(1, \"a_d.szs");
  const int flush_of_b = call_number(trace, "fsync", "", "write(1, \"a_d.szs");
  ASSERT_GT(first_of_b, 0);
  ASSERT_GT(flush_of_b, 0);
  struct row {
    const char* what;
    std::string call;
    int number;
  };
  const row rows[] = {
      {"during the copy of b", copy_call,
       first_of_b + (call_count(trace, copy_call) - first_of_b) / 2},
      {"during the flush of b", "fsync", flush_of_b},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove(dir / "a_d.szs");
    fs::remove(dir / "b_d.szs");
    const run_result result = run_program(
        strace_program,
        traced_pairling(
            trace, r.call,
            {"-e", "inject=" + r.call + ":signal=SIGINT:when=" + std::to_string(r.number)}, dir));
    // Ended by the interruption, having reported and kept a's partner, with nothing of b's.
    constexpr int interrupted_by_sigint = 1000 + 2;
    EXPECT_EQ(result.status, interrupted_by_sigint);
    EXPECT_EQ(result.out, copy_lines({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(describe_directory(dir), with_partners(before, {{"a_d.szs", "a.szs"}}));
  }
}

TEST(Report, AnInterruptionStopsABatchsNamingAtTheNextName) {
  // On a share each name takes round trips: a batch of 256 named whole before an interruption is
  // let in takes seconds. Ctrl-C as the first partner is named ends the run after that one.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to interrupt the run at its first name");
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "archives";
  fs::create_directory(dir);
  file_list sources;
  for (int i = 0; i < 20; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(KiB, static_cast<char>('a' + i)));
  }
  write_files(dir, sources);
  const entries before = describe_directory(dir);
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program, traced_pairling(trace, "linkat,renameat2,renameat", {}, dir));
  for (const auto& [name, data] : sources)
    fs::remove(dir / (name.substr(0, name.size() - 4) + "_d.szs"));
  // The call that names the first partner: a link where the file system has them.
  const std::string naming = call_count(trace, "linkat") > 0      ? "linkat"
                             : call_count(trace, "renameat2") > 0 ? "renameat2"
                                                                  : "renameat";
  const run_result result = run_program(
      strace_program,
      traced_pairling(trace, naming, {"-e", "inject=" + naming + ":signal=SIGINT:when=1"}, dir));
  constexpr int interrupted_by_sigint = 1000 + 2;
  EXPECT_EQ(result.status, interrupted_by_sigint);
  // Only the partner named as the interruption came, reported, and nothing else of the batch.
  const copies first = {{numbered(0, "_d.szs"), numbered(0, ".szs")}};
  EXPECT_EQ(result.out, copy_lines(first));
  EXPECT_EQ(describe_directory(dir), with_partners(before, first));

  // A hang-up the run's caller ignores (as nohup does) waits while the names are made all the
  // same: it stops none of them, and the run makes every partner.
  fs::remove(dir / first.front().first);
  std::vector<std::string> ignoring = {"-c", "trap '' HUP && exec \"$0\" \"$@\"",
                                       strace_program.string()};
  for (const std::string& argument :
       traced_pairling(trace, naming, {"-e", "inject=" + naming + ":signal=SIGHUP:when=1"}, dir)) {
    ignoring.push_back(argument);
  }
  const run_result hung_up = run_program("/bin/sh", ignoring);
  ASSERT_TRUE(trace_holds(trace, "--- SIGHUP")) << "the hang-up never came";
  EXPECT_EQ(hung_up.status, 0) << hung_up.err;
  EXPECT_EQ(reported_partners(hung_up.out).size(), sources.size());
  copies all;
  for (const auto& [name, data] : sources) {
    all.emplace_back(name.substr(0, name.size() - 4) + "_d.szs", name);
  }
  EXPECT_EQ(describe_directory(dir), with_partners(before, all));
}

TEST(Report, AnInterruptionEndsTheRunWhileTheReaderStalls) {
  const run_options options{.standard_output = run_options::output::stalled};
  if (unsupported(options)) GTEST_SKIP() << "standard output cannot be stalled here";
  scoped_temp_dir dir;
  // More lines than a pipe holds, so that the report waits for a reader that never reads.
  file_list sources;
  for (int i = 0; i < 600; ++i) {
    sources.emplace_back(std::string(50, 'x') + numbered(i, ".szs"), "");
  }
  write_files(dir.path(), sources);
  program_handle run = start_program(PAIRLING_PATH, {dir.path().string()}, options);
  ASSERT_TRUE(wait_until_output_stalls(*run));
  const int status_if_interrupted = interrupt_program(*run, interruption::terminate);
  if (status_if_interrupted == 0) GTEST_SKIP() << "programs cannot be interrupted here";
  const run_result result = finish_program(std::move(run));
  EXPECT_EQ(result.status, status_if_interrupted);
  for (const auto& name : partners_in(dir.path())) EXPECT_TRUE(name.ends_with("_d.szs")) << name;
}

TEST(Report, ControlCharactersOfNamesShowAsQuestionMarksOnATerminal) {
  struct row {
    const char* text;
    const char* shown;
  };
  const row rows[] = {
      {"a.szs", "a.szs"},
      {"a\nb\rc\td", "a?b?c?d"},
      {"\x1b[2Jx\x7f", "?[2Jx?"},
      // C1 controls in UTF-8 (U+009B introduces a sequence); other characters stay.
      {"\xc2\x9b"
       "2J \xc2\xa0 pist\xc3\xab",
       "?2J \xc2\xa0 pist\xc3\xab"},
      // Bytes that are not valid UTF-8, which some terminals take for C1 controls (0x9b).
      {"a\x9b"
       "2Jb\xff",
       "a?2Jb?"},
      {"\xc2", "?"},
      {"\xe0\x80\x80", "???"},       // overlong
      {"\xed\xa0\x80", "???"},       // a surrogate
      {"\xf4\x90\x80\x80", "????"},  // past U+10FFFF
      {"\xf0\x9f\x8e\xb5 \xe2\x82\xac", "\xf0\x9f\x8e\xb5 \xe2\x82\xac"},
  };
  for (const row& r : rows) EXPECT_EQ(with_controls_shown(r.text), r.shown) << r.text;
}

TEST(Report, FormatCharactersOfNamesShowAsQuestionMarksOnATerminal) {
  // Invisible on a terminal, they reorder what follows or hide what is there; their neighbours,
  // which show as themselves, stay.
  struct row {
    const char* what;
    const char* text;
    const char* shown;
  };
  const row rows[] = {
      {"right-to-left override, which would show this name as planexe.szs",
       "plan\xe2\x80\xae"
       "szs.exe",
       "plan?szs.exe"},
      {"left-to-right and right-to-left embeddings and marks",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\x8e\xe2\x80\x8fx", "????x"},
      {"isolates U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
      {"zero widths U+200B to U+200D",
       "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d"
       "b",
       "a???b"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a?b?c"},
      {"byte order mark, Arabic letter mark, soft hyphen",
       "\xef\xbb\xbf"
       "a\xd8\x9c"
       "b\xc2\xad"
       "c",
       "?a?b?c"},
      {"a tag, four bytes long", "a\xf3\xa0\x80\x81", "a?"},
      {"neighbours: hyphen U+2010, per mille U+2030, U+2065 (none), registered sign, U+FFFC",
       "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\xa5\xc2\xae\xef\xbf\xbc",
       "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\xa5\xc2\xae\xef\xbf\xbc"},
  };
  for (const row& r : rows) EXPECT_EQ(with_controls_shown(r.text), r.shown) << r.what;
}

TEST(Report, AnArgumentInAnErrorMessageCannotCommandATerminal) {
  if (!is_posix_system()) GTEST_SKIP() << "arguments with any bytes are a POSIX system's";
  using output = run_options::output;
  const std::string argument = "x\x1b]0;pwned\x07\x9b";
  const std::string on_terminal = "x?]0;pwned??";
  struct row {
    const char* what;
    const char* program;
    output to;
    std::string message;
  };
  const row rows[] = {
      {"pairling on a terminal", PAIRLING_PATH, output::terminal,
       "error: " + on_terminal + " is not a directory"},
      {"pairling into a pipe", PAIRLING_PATH, output::captured,
       "error: " + argument + " is not a directory"},
      {"discprobe on a terminal", DISCPROBE_PATH, output::terminal,
       "error:cannot open " + on_terminal},
      {"discprobe into a pipe", DISCPROBE_PATH, output::captured, "error:cannot open " + argument},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_options options{.standard_output = r.to, .errors_into_output = true};
    if (unsupported(options)) GTEST_SKIP() << "no terminal here";
    const run_result result = run_program(r.program, {argument}, options);
    EXPECT_EQ(result.out, expected_error(r.message));
  }
}

TEST(Report, ATerminalShowsNamesThatCannotForgeLinesAndPipesGetTheirBytes) {
  using output = run_options::output;
  // U+202E would show what follows reversed.
  const std::string name = "evil\x1b[2J\n1 szs files have been copied.\n\xe2\x80\xaex";
  const std::string shown = "evil?[2J?1 szs files have been copied.??x";
  struct row {
    const char* what;
    output to;
    std::string in_report;
  };
  const row rows[] = {
      {"a terminal", output::terminal, shown},
      {"a pipe", output::captured, name},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_options options{.standard_output = r.to, .errors_into_output = true};
    if (unsupported(options)) GTEST_SKIP() << "no terminal here";
    scoped_temp_dir dir;
    write_files(dir.path(), {{name + ".szs", "A"}});
    fs::create_directory(dir.path() / (name + "2.szs"));
    const run_result result = run_pairling({dir.path().string()}, options);
    EXPECT_EQ(result.out, copy_lines({{r.in_report + "_d.szs", r.in_report + ".szs"}}) +
                              expected_error("error:fail to copy " + r.in_report + "2.szs"));
    EXPECT_EQ(result.status, pairling_failure);
  }
}

TEST(Report, ASourceWrittenToDuringItsCopyGivesNoPartner) {
  // strace stops the run halfway through the copy (the calls counted in a first run's trace),
  // both ends of the source are rewritten, the size unchanged, and the run goes on.
  if (!can_trace()) {
    GTEST_SKIP() << posix_needs("strace, to stop the run mid-copy");
  }
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const fs::path source = dir / "big.szs";
  const std::string before = patterned(64 * MiB, 'o');
  write_file(source, before);
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program, traced_pairling(trace, "all", {}, dir));
  fs::remove(dir / "big_d.szs");
  // The calls that move the data: the kernel's copy, or a write at an offset.
  const std::string call =
      call_number(trace, "copy_file_range", "") > 0 ? "copy_file_range" : "pwrite64";
  const int calls = call_count(trace, call);
  ASSERT_GT(calls, 1) << "the copy was made in one call";
  bool stopped = false;
  const run_result result = run_stopped_after(
      trace, call, calls / 2, dir,
      [&] {
        write_at(source, 0, std::string(1 * MiB, 'N'));
        write_at(source, before.size() - 1 * MiB, std::string(1 * MiB, 'N'));
      },
      stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expected_error("error:fail to copy big.szs"));
  EXPECT_EQ(result.status, pairling_failure);
  EXPECT_FALSE(fs::exists(dir / "big_d.szs"));
}

TEST(Report, RunningOutOfMemoryFailsTheRunCleanly) {
  const run_options options{.memory_limit = 4000 * KiB};
  if (unsupported(options)) GTEST_SKIP() << "no memory limit on this system";
  if (PROGRAMS_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime maps far more than the limit";
  scoped_temp_dir dir;
  for (int i = 0; i < 100000; ++i) std::ofstream(dir.path() / numbered(i, ".txt"));
  const run_result result = run_pairling({dir.path().string()}, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expected_error("error: out of memory"));
  EXPECT_EQ(result.status, pairling_failure);
}
