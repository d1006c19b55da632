// pairling on the file systems people keep archives on, and across power cuts: every partner is
// whole or absent, and every partner of a run that exited 0 survives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Why a test of a share's copies made at once does not run in a build that makes none.
constexpr const char* without_calls_at_once =
    "built without liburing: a share's copies are made one after another";

// Counts dir's temporary files.
int temporary_files(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (is_temporary_file_name(entry.path().filename().string())) ++count;
  }
  return count;
}

// The temporary files in dir itself, not in a run's folder: an interrupted run that made its
// copies at once leaves its folders, and what it could not remove in them, for the next run.
int temporary_files_but_folders(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (is_temporary_file_name(entry.path().filename().string()) &&
        !(entry.is_directory() && !entry.is_symlink())) {
      ++count;
    }
  }
  return count;
}

// Checks that every entry of dir but temporary files is a source of sources, or a whole partner
// of one. Returns the number of whole partners.
int expect_whole_or_absent(const fs::path& dir, const file_list& sources) {
  entries expected;
  for (const auto& [name, content] : sources) expected[name] = "file:" + content;
  int partners = 0;
  for (const auto& [name, description] : describe_directory(dir)) {
    if (is_temporary_file_name(name)) continue;
    const auto source = expected.find(name.substr(0, name.size() - 6) + ".szs");
    if (name.ends_with("_d.szs") && source != expected.end()) {
      // Compared apart, so that a failure does not print the whole content.
      const bool whole = description == source->second;
      EXPECT_TRUE(whole) << name << " is not a whole copy";
      partners += whole ? 1 : 0;
    } else {
      EXPECT_TRUE(expected.contains(name)) << "unexpected entry " << name;
    }
  }
  return partners;
}

// Removes every partner, and unless told to keep them every temporary file, from dir, so that a
// new run starts from the sources.
void remove_partners(const fs::path& dir, bool keep_temporaries = false) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_d.szs") || (!keep_temporaries && is_temporary_file_name(name))) {
      fs::remove(entry.path());
    }
  }
}

// Writes sources into a new directory on disk and returns its path; returns an empty path, having
// said so, where disk could not be mounted.
fs::path archives_on(const disk_image& disk, const file_list& sources) {
  if (!disk.mounted()) {
    std::cout << "skipped: cannot make and mount " << disk.root().filename() << " here\n";
    return {};
  }
  fs::path dir = disk.root() / "archives";
  fs::create_directory(dir);
  write_files(dir, sources);
  return dir;
}

// A moment inside a run: just after the first call named call whose line holds mark, at or
// after the first line holding after (from the start where after is empty); with no call named,
// just before the first call whose line holds mark.
struct run_moment {
  const char* call;
  std::string_view mark;
  const char* after;
};

// A run held at a moment: whether the run came to that moment, whether strace held it there, and
// how it ended.
struct held_run {
  bool came = false;
  bool stopped = false;
  run_result result;
};

// Runs pairling in dir on disk, traced to trace, to find the call of moment, then again from a
// folder with no partners, held there while while_held runs; the run then goes on.
held_run run_held_at(disk_image& disk, const fs::path& dir, const fs::path& trace,
                     const run_moment& moment, const std::function<void()>& while_held) {
  run_program(strace_program, traced_pairling(trace, "all", {}, dir));
  const traced_call stop =
      *moment.call == '\0'
          ? call_before(trace, moment.mark, moment.after)
          : traced_call{moment.call, call_number(trace, moment.call, moment.mark, moment.after)};
  held_run held;
  held.came = stop.number > 0;
  if (!held.came) return held;
  remove_partners(dir);
  disk.settle();
  held.result = run_stopped_after(trace, stop.name, stop.number, dir, while_held, held.stopped);
  return held;
}

}  // namespace

TEST(Durability, PartnersSurviveAPowerCut) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  // A cut during the run comes while strace holds the run stopped just before or just after a
  // call, found in a first run's trace (150 archives of 256 KiB make two batches at least). A
  // batch also closes after a second of copying, so which batch a call falls in may differ from
  // one run to the next: what is checked holds for every batch.
  struct moment {
    const char* what;
    run_moment at;           // during the run
    int after_exit_ms;       // -1: during the run; else the cut comes this long after the exit
    bool named_temporaries;  // the run cannot make unnamed files
  };
  const moment moments[] = {
      {"right after the exit", {}, 0, false},
      {"right after the exit, through named temporaries", {}, 0, true},
      {"five seconds after the exit", {}, 5000, false},
      {"after the first temporary is made", {"openat", temporary_made, ""}, -1, false},
      {"before the first partner is named", {"", "linkat(", ""}, -1, false},
      {"before the names are flushed", {"", "fsync(", "linkat("}, -1, false},
      {"after the first line", {"write", "write(1, ", ""}, -1, false},
      {"in the second batch's copy", {"openat", temporary_made, "write(1, "}, -1, false},
  };
  file_list sources;
  copies all;
  for (int i = 0; i < 150; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(256 * KiB, static_cast<char>(i)));
    all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const char* kind : {"ext4", "xfs"}) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    disk_image disk(kind, scratch.path());
    const fs::path dir = archives_on(disk, sources);
    if (dir.empty()) continue;
    const fs::path trace = scratch.path() / "trace";
    for (const moment& m : moments) {
      SCOPED_TRACE(m.what);
      const run_options options{.without_proc = m.named_temporaries};
      if (m.named_temporaries && PROGRAMS_SANITIZED) {
        std::cout << "skipped: " << m.what << " (the sanitizers' runtime needs /proc)\n";
        continue;
      }
      if (m.after_exit_ms < 0 && !can_trace()) {
        std::cout << "skipped: " << m.what << " (needs strace)\n";
        continue;
      }
      run_result result;
      remove_partners(dir);
      if (m.after_exit_ms >= 0) {
        disk.settle();
        result = run_pairling({dir.string()}, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(m.after_exit_ms));
        ASSERT_TRUE(disk.cut_power());
      } else {
        const held_run cut =
            run_held_at(disk, dir, trace, m.at, [&] { EXPECT_TRUE(disk.cut_power()); });
        if (!cut.came) {
          // Copies that share their blocks write nothing, and make a single batch.
          std::cout << "skipped: " << m.what << " (the run never came to that moment)\n";
          continue;
        }
        ASSERT_TRUE(cut.stopped);
        result = cut.result;
      }
      ASSERT_TRUE(disk.remount());

      const int partners = expect_whole_or_absent(dir, sources);
      // A run cut short can leave its named temporaries, never one that exited.
      const int temporaries = temporary_files(dir);
      if (result.status == 0 || !kills_can_leave_temporary_files()) {
        EXPECT_EQ(temporaries, 0);
      }
      std::cout << kind << ", cut " << m.what << ": run exited " << result.status << " having "
                << "reported " << reported_partners(result.out).size()
                << " partners; after the restart " << partners << " were whole, " << temporaries
                << " temporary files\n";
      // A line is written only for a partner whose name is on the disk, whenever the cut comes.
      if (m.after_exit_ms >= 0 || result.status == 0) {
        EXPECT_EQ(result.out, copy_report(all));
      } else {
        EXPECT_EQ(result.status, pairling_failure);
      }
      for (const std::string& partner : reported_partners(result.out)) {
        EXPECT_TRUE(fs::exists(dir / partner)) << partner;
      }
      const run_result rerun = run_pairling({dir.string()});
      EXPECT_EQ(rerun.status, 0);
      EXPECT_EQ(rerun.err, "");
      EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(sources.size()));
    }
  }
}

TEST(Durability, NoLineWhenTheDiskFailsBeforeTheNamesAreDurable) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to stop the run at a chosen call");
  // Three tiny archives make one batch. strace holds the run just after a call, found in a first
  // run's trace, while the disk fails; the run then goes on, to fail at the first archive with
  // no line written.
  struct moment {
    const char* what;
    run_moment at;
  };
  const moment moments[] = {
      {"after the first temporary is made", {"openat", temporary_made, ""}},
      {"before the first partner is named", {"", "linkat(", ""}},
      {"before the names are flushed", {"", "fsync(", "linkat("}},
  };
  const file_list sources = {{"a.szs", "A"}, {"b.szs", "B"}, {"c.szs", "C"}};
  for (const char* kind : {"ext4", "xfs"}) {
    SCOPED_TRACE(kind);
    for (const moment& m : moments) {
      SCOPED_TRACE(m.what);
      scoped_temp_dir scratch;
      disk_image disk(kind, scratch.path());
      const fs::path dir = archives_on(disk, sources);
      if (dir.empty()) break;
      const held_run cut = run_held_at(disk, dir, scratch.path() / "trace", m.at,
                                       [&] { EXPECT_TRUE(disk.cut_power()); });
      ASSERT_TRUE(cut.came) << "the run never came to that moment";
      ASSERT_TRUE(cut.stopped);
      const run_result& result = cut.result;
      ASSERT_TRUE(disk.remount());
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected_error("error:fail to copy a.szs"));
      EXPECT_EQ(result.status, pairling_failure);
      expect_whole_or_absent(dir, sources);
    }
  }
}

TEST(Durability, EveryPartnerReportedIsOnACardPulledOut) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  file_list sources;
  for (int i = 0; i < 20; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(1 * MiB, static_cast<char>('a' + i)));
  }
  // Not vfat: its FUSE driver writes to the card only at sync or unmount, as docs/design.md says.
  for (const char* kind : {"ext4", "exfat", "ntfs"}) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    disk_image card(kind, scratch.path());
    const fs::path dir = archives_on(card, sources);
    if (dir.empty()) continue;
    const fs::path pulled = scratch.path() / "pulled.img";
    // Pulled right after the run, and while strace holds the run just after its first line.
    for (const bool during : {false, true}) {
      SCOPED_TRACE(during ? "after the first line" : "after the run");
      if (during && !can_trace()) continue;
      remove_partners(dir);
      fs::remove(pulled);
      std::string reported_then;
      if (!during) {
        card.settle();
        reported_then = run_pairling({dir.string()}).out;
        ASSERT_TRUE(card.pull(pulled));
      } else {
        const held_run held =
            run_held_at(card, dir, scratch.path() / "trace", {"write", "write(1, ", ""},
                        [&] { EXPECT_TRUE(card.pull(pulled)); });
        ASSERT_TRUE(held.came);
        ASSERT_TRUE(held.stopped);
        reported_then = held.result.out.substr(0, held.result.out.find('\n') + 1);
      }
      const std::vector<std::string> reported = reported_partners(reported_then);
      EXPECT_FALSE(reported.empty());
      // What the card holds, in a drive of its own.
      scoped_temp_dir elsewhere;
      const disk_image pulled_card(kind, elsewhere.path(), pulled);
      ASSERT_TRUE(pulled_card.mounted());
      const fs::path on_card = pulled_card.root() / dir.filename();
      for (const std::string& partner : reported) {
        EXPECT_TRUE(fs::exists(on_card / partner)) << partner;
      }
      expect_whole_or_absent(on_card, sources);
    }
  }
}

TEST(Durability, AnInterruptionOnASlowCardKeepsWhatWasReported) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to interrupt the run at a chosen call");
  scoped_temp_dir scratch;
  file_list sources;
  for (int i = 0; i < 32; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(1 * MiB, static_cast<char>('a' + i)));
  }
  fs::create_directories(scratch.path() / "contents" / "archives");
  write_files(scratch.path() / "contents" / "archives", sources);
  // 32 MiB at 8 MB/s: four seconds of writing, two batches or more.
  const slow_card card(scratch.path() / "contents", scratch.path(), 8'000'000);
  if (!card.mounted()) GTEST_SKIP() << "a slow card cannot be made here (root, fusepy, ext4)";
  const fs::path dir = card.root() / "archives";

  // Ctrl-C as the run enters the copy of the last archive, never in the first batch (at most
  // 16 MiB). Which batch an archive falls in follows the card's pace (a batch also closes after a
  // second of copying, and copies wait for the card), so the moment is a copy call, counted in a
  // first run's trace: one a mebibyte, the same on every run.
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program, traced_pairling(trace, "copy_file_range,pwrite64", {}, dir));
  remove_partners(dir);
  const std::string copy_call =
      call_count(trace, "copy_file_range") > 0 ? "copy_file_range" : "pwrite64";
  const int moment = call_count(trace, copy_call);
  ASSERT_GT(moment, 0);
  const run_result result = run_program(
      strace_program,
      traced_pairling(
          trace, copy_call,
          {"-e", "inject=" + copy_call + ":signal=SIGINT:when=" + std::to_string(moment)}, dir));
  constexpr int interrupted_by_sigint = 1000 + 2;
  EXPECT_EQ(result.status, interrupted_by_sigint);
  // The first batch is reported, and the partners are exactly those reported, whole.
  const std::vector<std::string> reported = reported_partners(result.out);
  std::cout << "interrupted in the last archive's copy on a slow card: " << reported.size()
            << " partners reported\n";
  EXPECT_FALSE(reported.empty());
  EXPECT_LT(reported.size(), sources.size());
  EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(reported.size()));
  for (const std::string& partner : reported) EXPECT_TRUE(fs::exists(dir / partner)) << partner;
  EXPECT_EQ(temporary_files(dir), 0);

  const run_result rerun = run_pairling({dir.string()});
  EXPECT_EQ(rerun.status, 0);
  EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(sources.size()));
}

namespace {

// The lines of strace's trace, in order.
std::vector<std::string> trace_lines(const fs::path& trace) {
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first (with last, the last) of lines that holds text; lines.size() where none
// does.
std::size_t line_holding(const std::vector<std::string>& lines, std::string_view text,
                         bool last = false) {
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) == std::string::npos) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

}  // namespace

TEST(Durability, ALargeCopyGoesToTheCardInPiecesAsItIsWritten) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to see the run's calls");
  // Through a FUSE driver on a device the file's write-back returns at once, the data staying in
  // the device's cache: flushes of the copy pace it, a piece at a time, while it is written.
  // ext4's own write-back paces it, and it is flushed only at its end, but in the portable build,
  // which paces every copy by flushes.
  const bool by_write_back = flushes_in_pieces();
  const file_list sources = {{"big.szs", patterned(48 * MiB, 'B')}};
  struct row {
    const char* kind;
    const char* pacing_call;  // the call that sends a piece to the card as the copy goes on
    bool flushed_in_pieces;
  };
  const row rows[] = {{"ext4", by_write_back ? "sync_file_range(" : "fdatasync(", !by_write_back},
                      {"exfat", "fdatasync(", true},
                      {"ntfs", "fdatasync(", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    scoped_temp_dir scratch;
    disk_image disk(r.kind, scratch.path());
    const fs::path dir = archives_on(disk, sources);
    if (dir.empty()) continue;
    disk.settle();
    const fs::path trace = scratch.path() / "trace";
    const run_result result = run_program(
        strace_program,
        traced_pairling(trace, "fdatasync,sync_file_range,copy_file_range,pwrite64,write", {},
                        dir));
    EXPECT_EQ(result.out, copy_report({{"big_d.szs", "big.szs"}}));
    EXPECT_EQ(result.status, 0);
    expect_whole_or_absent(dir, sources);
    const int flushes = call_count(trace, "fdatasync");
    std::cout << r.kind << ": " << flushes << " flushes of the copy in pieces, "
              << call_count(trace, "sync_file_range") << " write-backs\n";
    EXPECT_EQ(flushes > 1, r.flushed_in_pieces);
    // The first piece goes to the card before the last of the copy is written.
    const std::vector<std::string> lines = trace_lines(trace);
    const std::size_t last_written = std::min(line_holding(lines, "copy_file_range(", true),
                                              line_holding(lines, "pwrite64(", true));
    ASSERT_LT(last_written, lines.size()) << "no data written";
    EXPECT_LT(line_holding(lines, r.pacing_call), last_written);
  }
}

TEST(Durability, AnInterruptionWaitsForOnePieceOfACopyThroughAFuseDriver) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to interrupt the run at a chosen call");
  // Ctrl-C as the copy's second piece is flushed (the pieces grow only once 8 MiB are on the card,
  // so it is the second flush on every run): the run ends after that flush, with no other,
  // leaving neither partner nor temporary, and the next run makes the partner whole.
  const file_list sources = {{"big.szs", patterned(48 * MiB, 'B')}};
  for (const char* kind : {"exfat", "ntfs"}) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    disk_image disk(kind, scratch.path());
    const fs::path dir = archives_on(disk, sources);
    if (dir.empty()) continue;
    const fs::path trace = scratch.path() / "trace";
    const run_result result = run_program(
        strace_program, traced_pairling(trace, "fdatasync,fsync",
                                        {"-e", "inject=fdatasync:signal=SIGINT:when=2"}, dir));
    constexpr int interrupted_by_sigint = 1000 + 2;
    EXPECT_EQ(result.status, interrupted_by_sigint);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(call_count(trace, "fdatasync"), 2);
    EXPECT_EQ(call_count(trace, "fsync"), 0);
    EXPECT_EQ(temporary_files(dir), 0);
    EXPECT_EQ(expect_whole_or_absent(dir, sources), 0);

    const run_result rerun = run_pairling({dir.string()});
    EXPECT_EQ(rerun.out, copy_report({{"big_d.szs", "big.szs"}}));
    EXPECT_EQ(expect_whole_or_absent(dir, sources), 1);
  }
}

namespace {

// count archives of size_of(i) bytes each in the new folder dir, numbered from 0.
file_list archives_in_a_new_folder(const fs::path& dir, int count,
                                   const std::function<std::size_t(int)>& size_of) {
  fs::create_directory(dir);
  file_list sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back({numbered(i, ".szs"), patterned(size_of(i), static_cast<char>('a' + i))});
  }
  write_files(dir, sources);
  return sources;
}

// Checks that the run in dir ended as a Ctrl-C ends it, Windows' status for an interrupted console
// program (STATUS_CONTROL_C_EXIT), with no line: the batch in progress is lost whole, and nothing
// of it is left.
void expect_interrupted_leaving_nothing(const run_result& result, const fs::path& dir,
                                        const file_list& sources) {
  constexpr int interrupted_by_ctrl_c = static_cast<int>(0xC000013AU);
  EXPECT_EQ(result.status, interrupted_by_ctrl_c);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(temporary_files(dir), 0);
  EXPECT_EQ(expect_whole_or_absent(dir, sources), 0);
}

}  // namespace

TEST(Durability, AWindowsCtrlCWaitsForOnePieceOfACopyAndEndsTheRunAsInterrupted) {
  // No tracer stops a Windows program at a chosen call: the test build of pairling gives itself
  // the console's Ctrl-C as it makes one, as a console gives it (PAIRLING_FAULT=ENTRY:N:ctrl_c),
  // and makes the call once the run has taken the interruption.
  if (is_posix_system()) GTEST_SKIP() << "POSIX systems are interrupted at a chosen call (strace)";
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "archives";
  fs::create_directory(dir);
  // One batch, on a fixed disk, whose pieces start at 8 MiB: a.szs is flushed with the batch,
  // b.szs by the flushing thread as c.szs is made (flush 1), c.szs, a piece larger, in a piece
  // once b.szs is on the disk (flush 2), and its last 64 KiB with the batch; less than 8 MiB is
  // measured before flush 2, so that the calls up to it are the same on every run.
  const file_list sources = {{"a.szs", patterned(64 * KiB, 'a')},
                             {"b.szs", patterned(2 * MiB, 'b')},
                             {"c.szs", patterned(8 * MiB + 64 * KiB, 'c')}};
  write_files(dir, sources);
  struct row {
    const char* moment;
    const char* call;
  };
  const row rows[] = {
      {"as a copy of 2 MiB is flushed while the run goes on", "FlushFileBuffers:1"},
      {"as the large archive's fourth mebibyte is written", "WriteFile:7"},
      {"as the large archive's first piece is flushed", "FlushFileBuffers:2"},
      {"as the rest of the batch is flushed", "FlushFileBuffers:3"},
  };
  const fs::path mark = scratch.path() / "interrupted";
  for (const row& r : rows) {
    SCOPED_TRACE(r.moment);
    set_environment("PAIRLING_FAULT", std::string(r.call) + ":ctrl_c");
    set_environment("PAIRLING_FAULT_MARK", mark.string());
    const run_result result = run_program(PAIRLING_WITH_FAULTS_PATH, {dir.string()});
    set_environment("PAIRLING_FAULT", "");
    set_environment("PAIRLING_FAULT_MARK", "");
    ASSERT_TRUE(fs::exists(mark)) << "the run never came to that call";
    fs::remove(mark);
    expect_interrupted_leaving_nothing(result, dir, sources);
  }
  const run_result rerun = run_pairling({dir.string()});
  EXPECT_EQ(rerun.out,
            copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"c_d.szs", "c.szs"}}));
  EXPECT_EQ(expect_whole_or_absent(dir, sources), 3);
}

TEST(Durability, OnAFixedDiskEachCopyOfAMebibyteOrMoreIsFlushedOnceAsTheNextIsMade) {
  // Counted through the test build's table of Windows calls (PAIRLING_CALL_COUNTS): flushed as
  // it is made, a piece at a time, each copy of 4 MiB would take four flushes and one more with
  // its batch; flushed by the flushing thread while the next is made, it takes one, and its batch
  // none.
  if (is_posix_system()) GTEST_SKIP() << "the table of calls is the Windows build's";
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "archives";
  fs::create_directory(dir);
  const file_list sources = {{"a.szs", patterned(4 * MiB, 'a')},
                             {"b.szs", patterned(4 * MiB, 'b')},
                             {"c.szs", patterned(4 * MiB, 'c')}};
  write_files(dir, sources);
  const fs::path counts = scratch.path() / "counts";
  set_environment("PAIRLING_CALL_COUNTS", counts.string());
  const run_result result = run_program(PAIRLING_WITH_FAULTS_PATH, {dir.string()});
  set_environment("PAIRLING_CALL_COUNTS", "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"c_d.szs", "c.szs"}}));
  EXPECT_EQ(expect_whole_or_absent(dir, sources), 3);
  std::map<std::string, unsigned> calls;
  std::ifstream lines(counts);
  std::string entry;
  unsigned count = 0;
  while (lines >> entry >> count) calls[entry] = count;
  // One flush of each copy, and one of the folder for the names.
  EXPECT_EQ(calls["FlushFileBuffers"], 4U);
  EXPECT_EQ(calls["DuplicateHandle"], 3U);
}

TEST(Durability, OnAWindowsShareCopiesGoInFlightAndACtrlCAmongThemLeavesNothing) {
  // The test build answers that every drive is a mapped network drive (PAIRLING_REMOTE_DRIVES),
  // so that the copies of a folder on this disk go at once, as a share's do: every source of the
  // batch is opened before the first temporary is made. Ctrl-C at a moment of those copies
  // (PAIRLING_FAULT=ENTRY:N:ctrl_c) ends the run as interrupted, with no line and nothing left.
  if (is_posix_system()) GTEST_SKIP() << "copies in flight on threads are the Windows build's";
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "archives";
  // Larger first, so that the copies begun first end last.
  const file_list sources = archives_in_a_new_folder(
      dir, 6, [](int i) { return static_cast<std::size_t>(6 - i) * 300 * KiB; });
  copies made;
  for (int i = 0; i < 6; ++i) made.push_back({numbered(i, "_d.szs"), numbered(i, ".szs")});
  struct row {
    const char* moment;
    const char* call;
    bool share;
    bool on_a_temporary;  // the call is made on a temporary, not a source
  };
  const row rows[] = {
      {"on a disk, the first temporary is made after the first source is opened",
       "CreateFileW:2:ctrl_c", false, true},
      {"on a share, as the second source is opened, before any temporary", "CreateFileW:2:ctrl_c",
       true, false},
      {"on a share, as the last source is opened", "CreateFileW:6:ctrl_c", true, false},
      {"on a share, as the second temporary is made", "CreateFileW:8:ctrl_c", true, true},
      {"on a share, as the third copy's data is written", "WriteFile:3:ctrl_c", true, true},
      {"on a share, as the batch's copies are flushed", "FlushFileBuffers:4:ctrl_c", true, true},
  };
  const fs::path mark = scratch.path() / "interrupted";
  for (const row& r : rows) {
    SCOPED_TRACE(r.moment);
    set_environment("PAIRLING_REMOTE_DRIVES", r.share ? "1" : "");
    set_environment("PAIRLING_FAULT", r.call);
    set_environment("PAIRLING_FAULT_MARK", mark.string());
    const run_result result = run_program(PAIRLING_WITH_FAULTS_PATH, {dir.string()});
    set_environment("PAIRLING_FAULT", "");
    set_environment("PAIRLING_FAULT_MARK", "");
    ASSERT_TRUE(fs::exists(mark)) << "the run never came to that call";
    std::ifstream marked(mark);
    const std::string target{std::istreambuf_iterator<char>(marked), {}};
    marked.close();
    fs::remove(mark);
    EXPECT_EQ(target.find(".pairling-") != std::string::npos, r.on_a_temporary) << target;
    expect_interrupted_leaving_nothing(result, dir, sources);
  }
  // In flight, each partner is reported once, in order, whole.
  const run_result rerun = run_program(PAIRLING_WITH_FAULTS_PATH, {dir.string()});
  set_environment("PAIRLING_REMOTE_DRIVES", "");
  EXPECT_EQ(rerun.out, copy_report(made));
  EXPECT_EQ(rerun.status, 0);
  EXPECT_EQ(expect_whole_or_absent(dir, sources), 6);
  EXPECT_EQ(temporary_files(dir), 0);
}

TEST(Durability, OnAWindowsShareACopyThatFailsInFlightStopsTheReportBeforeItsArchive) {
  // A read failed among copies in flight: which copy's read it is depends on the threads, but the
  // report holds exactly the partners before that archive, in order, the error names it, and the
  // partners after it and every temporary are gone.
  if (is_posix_system()) GTEST_SKIP() << "copies in flight on threads are the Windows build's";
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "archives";
  const file_list sources = archives_in_a_new_folder(
      dir, 6, [](int i) { return static_cast<std::size_t>(i + 1) * 200 * KiB; });
  for (const char* fault : {"ReadFile:1:5", "ReadFile:4:5", "WriteFile:6:112", "CreateFileW:9:5"}) {
    SCOPED_TRACE(fault);
    for (const auto& [name, data] : sources) {
      fs::remove(dir / (name.substr(0, name.size() - 4) + "_d.szs"));
    }
    set_environment("PAIRLING_REMOTE_DRIVES", "1");
    set_environment("PAIRLING_FAULT", fault);
    const run_result result = run_program(PAIRLING_WITH_FAULTS_PATH, {dir.string()});
    set_environment("PAIRLING_FAULT", "");
    set_environment("PAIRLING_REMOTE_DRIVES", "");
    EXPECT_EQ(result.status, pairling_failure);
    const std::string prefix = "error:fail to copy ";
    const std::size_t at = result.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::string failed = result.err.substr(
        at + prefix.size(), result.err.find_first_of("\r\n", at) - at - prefix.size());
    copies before;
    for (const auto& [name, data] : sources) {
      if (name == failed) break;
      before.push_back({name.substr(0, name.size() - 4) + "_d.szs", name});
    }
    ASSERT_LT(before.size(), sources.size()) << "no such archive: " << failed;
    EXPECT_EQ(result.out, copy_lines(before));
    EXPECT_EQ(result.err, expected_error(prefix + failed));
    EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(before.size()));
    EXPECT_EQ(temporary_files(dir), 0);
  }
}

namespace {

// In a trace of every call, a call as the copy of partner, copied after the report's first line,
// is flushed: its plain fsync, or where copies are made at once (through the ring, whose calls
// strace cannot see, and whose waits vary from run to run) the last call but the ring's before
// the ring is given the copy's flush, the last submission before the copy is named.
traced_call flush_of_copy(const fs::path& trace, std::string_view partner) {
  std::ifstream lines(trace);
  std::map<std::string, int> counts;
  traced_call last_plain;
  traced_call found;
  bool past = false;
  for (std::string line; std::getline(lines, line);) {
    past = past || line.find("write(1, ") != std::string::npos;
    const std::string name = call_name_of(line);
    if (name.empty()) continue;
    traced_call call{name, ++counts[name]};
    if (past && name == "fsync") return call;
    if (name == "io_uring_enter") {
      // "io_uring_enter(RING, SUBMITTED, ...": one that submits nothing only waits.
      const std::size_t count = line.find(", ");
      if (past && count != std::string::npos && line.compare(count, 4, ", 0,") != 0) {
        found = last_plain;
      }
    } else if (name != "rt_sigprocmask") {
      // Interruptions are held for each round of the ring's calls, whose number varies.
      last_plain = call;
    }
    if (past && line.find(partner) != std::string::npos) return found;
  }
  return {};
}

}  // namespace

TEST(Durability, EveryFileSystemGetsWholePartners) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to kill the run at chosen calls");
  const file_list sources = {
      {"a.szs", patterned(1 * MiB, 'a')}, {"big.szs", patterned(48 * MiB, 'B')}, {"kept.szs", "K"}};
  const copies made = {{"a_d.szs", "a.szs"}, {"big_d.szs", "big.szs"}};
  for (const char* kind : {"ext4", "xfs", "btrfs", "tmpfs", "exfat", "vfat", "ntfs"}) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    const disk_image disk(kind, scratch.path());
    const fs::path dir = archives_on(disk, sources);
    if (dir.empty()) continue;

    // Killed as the run enters a chosen call, found in a first run's trace: the flush of big's
    // copy (alone in its batch, past the first one's room, so after a's line), and the call that
    // names it. a's partner stays, whole, each time. Not a call of the copy's pieces: how many a
    // run makes follows the device's pace.
    const fs::path trace = scratch.path() / "trace";
    run_program(strace_program, traced_pairling(trace, "all", {}, dir));
    remove_partners(dir, true);
    const traced_call big_copied = flush_of_copy(trace, "big_d.szs");
    // Not the look at the free name before a rename (FAT): the leftovers a kill left are looked at
    // too, and shift the count of looks from one run to the next.
    const traced_call big_named =
        marked_call(trace, "big_d.szs", "write(1, ", "newfstatat(").second;
    int whole = 0;
    for (const traced_call& kill_at : {big_copied, big_named}) {
      SCOPED_TRACE(kill_at.name);
      kill_as_it_enters(trace, kill_at, dir);
      whole += expect_whole_or_absent(dir, sources);
      EXPECT_TRUE(fs::exists(dir / "a_d.szs"));
      EXPECT_FALSE(fs::exists(dir / "big_d.szs"));
      remove_partners(dir, true);
    }
    const int temporaries = temporary_files(dir);
    std::cout << kind << ": 2 kills mid-run left " << whole << " whole partners, no partial one, "
              << temporaries << " temporary files\n";

    write_file(dir / "kept_d.szs", "an existing partner, kept as it is");
    const entries before = describe_directory(dir);
    const run_result result = run_pairling({dir.string()});
    EXPECT_EQ(result.out, copy_report(made));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // The run cleared what the killed ones left.
    EXPECT_EQ(temporary_files(dir), 0);
    entries expected = with_partners(before, made);
    std::erase_if(expected, [](const auto& entry) { return is_temporary_file_name(entry.first); });
    EXPECT_TRUE(describe_directory(dir) == expected);
    const run_result again = run_pairling({dir.string()});
    EXPECT_EQ(again.out, copy_report({}));
  }
}

namespace {

const char* const network_share_kinds[] = {"sshfs", "smbnetfs", "rclone"};

// Seconds from start to now, to a tenth, for what a test prints.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count() /
                      100;
  return static_cast<double>(tenths) / 10;
}

// Puts sources into a new directory of share, on the server's side as they are on a NAS, and
// returns its path on the mount; returns an empty path, having said why, where the share could not
// be mounted.
fs::path archives_on(const network_share& share, const file_list& sources) {
  if (!share.mounted()) {
    std::cout << "skipped: " << share.why_not() << "\n";
    return {};
  }
  fs::create_directory(share.served() / "archives");
  write_files(share.served() / "archives", sources);
  return share.root() / "archives";
}

}  // namespace

TEST(Durability, NetworkSharesGetEachPartnerWholeAndOnce) {
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start servers and mount their shares");
  file_list sources = {{"empty.szs", ""}};
  copies all = {{"empty_d.szs", "empty.szs"}};
  for (int i = 1; i <= 6; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(static_cast<std::size_t>(i) * 512 * KiB,
                                                        static_cast<char>('a' + i)));
    all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
  }
  // In the order of the sources' names, as the report has them.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  int tried = 0;
  for (const char* kind : network_share_kinds) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    const network_share share(kind, scratch.path());
    const fs::path dir = archives_on(share, sources);
    if (dir.empty()) continue;
    ++tried;
    const auto start = std::chrono::steady_clock::now();

    // Killed as the run enters the first flush of a copy (its batch copied, nothing named: how
    // many calls its write-back took before depends on how long it took), then the call that
    // names its first partner (found in a first run's trace). A batch closes after a second of
    // copying, so on a slow share the calls may fall in other batches in the next run: each
    // partner is whole or absent whichever they fall in.
    if (can_trace()) {
      const fs::path trace = scratch.path() / "trace";
      run_program(strace_program, traced_pairling(trace, "all", {}, dir));
      remove_partners(dir, true);
      for (const traced_call& kill_at :
           {traced_call{"fsync", 1}, marked_call(trace, "_d.szs", "fsync(").second}) {
        SCOPED_TRACE(kill_at.name);
        kill_as_it_enters(trace, kill_at, dir);
        expect_whole_or_absent(dir, sources);
        remove_partners(dir, true);
      }
    }
    // Ctrl-C before the first batch is flushed: the run removes its temporaries, and no client
    // brings one back on the server (rclone writes a file as it is closed; smbnetfs refuses to
    // remove one that is open). In a folder of its own, without an empty archive: rclone makes
    // a file that was never written to on the server a moment after its close has returned, so
    // such a copy would stay, and could appear after the next run has listed the folder.
    if (can_trace()) {
      const fs::path served = share.served() / "interrupted";
      fs::create_directory(served);
      write_files(served, {{"a.szs", patterned(256 * KiB, 'a')}, {"b.szs", patterned(KiB, 'b')}});
      // As the first copy's bits are set: written, not yet flushed, whether the copies are made
      // at once or one after another. A build that drops no inherited ACL (the portable one)
      // makes its copies one after another, and is interrupted as its first flush begins.
      const std::string moment = drops_inherited_acls() ? "fremovexattr" : "fsync";
      const run_result interrupted = run_program(
          strace_program,
          traced_pairling("/dev/null", moment, {"-e", "inject=" + moment + ":signal=SIGINT:when=1"},
                          share.root() / "interrupted"));
      EXPECT_NE(interrupted.status, 0);
      EXPECT_EQ(interrupted.out, "");
      EXPECT_EQ(temporary_files_but_folders(served), 0) << "after Ctrl-C";
    }
    const fs::path ways = scratch.path() / "ways";
    const run_result result =
        can_trace() ? run_program(strace_program,
                                  traced_pairling(ways, "linkat,renameat2,fremovexattr", {}, dir))
                    : run_pairling({dir.string()});
    EXPECT_EQ(result.out, copy_report(all));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(all.size()));
    // A way the client refused for the run (smbnetfs: a link, a rename that never replaces, an
    // ACL's removal) is not asked again: a call to the client, and on most a round trip, a copy.
    if (fs::exists(ways)) {
      std::ifstream lines(ways);
      std::map<std::string, int> after_refusal;
      std::set<std::string> refused;
      for (std::string line; std::getline(lines, line);) {
        for (const std::string call : {"linkat(", "renameat2(", "fremovexattr("}) {
          if (line.find(call) == std::string::npos) continue;
          if (refused.count(call) != 0) ++after_refusal[call];
          for (const char* error : {"EPERM", "ENOSYS", "EOPNOTSUPP", "EINVAL"}) {
            if (line.find(error) != std::string::npos) refused.insert(call);
          }
        }
      }
      EXPECT_EQ(after_refusal, (std::map<std::string, int>{}));
    }
    // The run cleared what the killed ones left.
    EXPECT_EQ(temporary_files(dir), 0);
    EXPECT_EQ(run_pairling({dir.string()}).out, copy_report({}));

    // Two runs at once: each partner is made, and reported, once.
    remove_partners(dir);
    program_handle first = start_program(PAIRLING_PATH, {dir.string()});
    program_handle second = start_program(PAIRLING_PATH, {dir.string()});
    const run_result first_result = finish_program(std::move(first));
    const run_result second_result = finish_program(std::move(second));
    EXPECT_EQ(first_result.status, 0) << first_result.err;
    EXPECT_EQ(second_result.status, 0) << second_result.err;
    std::vector<std::string> reported = reported_partners(first_result.out + second_result.out);
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> expected;
    for (const auto& [partner, source] : all) expected.push_back(partner);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(all.size()));
    std::cout << kind << ": 2 kills, 2 runs and 2 runs at once in " << seconds_since(start)
              << " s\n";
  }
  if (tried == 0) GTEST_SKIP() << "no network share could be started here";
}

namespace {

// The entries of dir named as temporaries (files, or a run's folders), with what a folder holds.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!is_temporary_file_name(name)) continue;
    names.push_back(name);
    if (!entry.is_symlink() && entry.is_directory()) {
      for (const auto& inside : fs::directory_iterator(entry.path())) {
        names.push_back(name + "/" + inside.path().filename().string());
      }
    }
  }
  return names;
}

// Checks that each partner of sources in dir is whole; returns how many there are.
int whole_partners(const fs::path& dir, const file_list& sources) {
  int whole = 0;
  for (const auto& [name, content] : sources) {
    const fs::path partner = dir / (name.substr(0, name.size() - 4) + "_d.szs");
    if (!fs::exists(partner)) continue;
    EXPECT_EQ(read_file(partner), content) << partner.filename() << " is not a whole copy";
    ++whole;
  }
  return whole;
}

// The partners in dir, by name.
std::vector<std::string> partners_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_d.szs")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Durability, AShareMakesItsCopiesAtOnceAndKeepsEveryPromise) {
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to see the calls and stop the run at one");
  if (!makes_calls_at_once()) GTEST_SKIP() << without_calls_at_once;
  file_list sources = {{"empty.szs", ""}};
  for (int i = 0; i < 40; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(4 * KiB + static_cast<std::size_t>(i),
                                                        static_cast<char>('a' + i % 26)));
  }
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  const fs::path dir = archives_on(share, sources);
  if (dir.empty()) GTEST_SKIP() << "no sshfs share here";
  const fs::path served = share.served() / "archives";
  // A link planted under a partner's name, to a file of the server's: the name is taken.
  const fs::path outside = share.served() / "outside";
  write_file(outside, "not a partner");
  fs::create_symlink("../outside", served / "taken_d.szs");
  write_file(served / "taken.szs", "T");
  // Another user's link as a source, among the archives: following it would lend their rights.
  fs::create_symlink("s15.szs", served / "s15x.szs");
  set_ownership(served / "s15x.szs", {unprivileged_user, unprivileged_user, 0});
  const auto entries_in = [&] {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  };
  const auto before = entries_in();

  // The same run one after another (io_uring refused) and at once: the same report, the same
  // failure at the link, the same partners, and nothing else left.
  const fs::path trace = scratch.path() / "trace";
  const run_result one_by_one =
      run_program(strace_program, traced_pairling(trace, "io_uring_enter", refusing_io_uring, dir));
  EXPECT_EQ(call_count(trace, "io_uring_enter"), 0);
  const std::vector<std::string> made_one_by_one = partners_in(dir);
  remove_partners(dir);
  fs::create_symlink("../outside", served / "taken_d.szs");
  const run_result at_once =
      run_program(strace_program, traced_pairling(trace, "io_uring_enter,openat", {}, dir));
  // A kernel whose io_uring is disabled (kernel.io_uring_disabled) makes them one after another,
  // which the run above held to every promise already.
  if (call_number(trace, "io_uring_setup", "= -1") == 1) {
    GTEST_SKIP() << "this system refuses io_uring";
  }
  EXPECT_GT(call_count(trace, "io_uring_enter"), 0) << "the copies were not made at once";
  EXPECT_EQ(call_number(trace, "openat", temporary_made), 0)
      << "a temporary was made one after another";
  EXPECT_EQ(at_once.out, one_by_one.out);
  EXPECT_EQ(at_once.err, expected_error("error:fail to copy s15x.szs"));
  EXPECT_EQ(at_once.err, one_by_one.err);
  EXPECT_EQ(at_once.status, pairling_failure);
  EXPECT_EQ(partners_in(dir), made_one_by_one);
  std::vector<std::string> reported = reported_partners(at_once.out);
  std::sort(reported.begin(), reported.end());
  std::vector<std::string> present = partners_in(dir);
  std::erase(present, "taken_d.szs");
  EXPECT_EQ(reported, present) << "the report names exactly the partners made";
  EXPECT_EQ(reported.size(), 9U) << "the partners of the archives before the link";
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(served / "taken_d.szs"));
  EXPECT_EQ(read_file(outside), "not a partner");

  // Without the link, the rest; each partner whole, the planted one left as it is.
  fs::remove(dir / "s15x.szs");  // through the client, which caches the listing
  const run_result rest = run_pairling({dir.string()});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(whole_partners(dir, sources), static_cast<int>(sources.size()));
  EXPECT_EQ(read_file(outside), "not a partner");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

  // Killed, or interrupted, as the run makes its folders (the first call to the ring, which
  // holds interruptions until it is answered), and as the first copy's bits are set (its data
  // written, not flushed): a kill leaves what the next run removes, and an interruption its
  // folders alone, its copies removed at once through the ring (on a slow share, one after
  // another, they took seconds), with the partners it reported present.
  struct moment {
    const char* call;
    const char* signal;
  };
  for (const moment& m : {moment{"io_uring_enter", "SIGKILL"}, moment{"fremovexattr", "SIGKILL"},
                          moment{"io_uring_enter", "SIGINT"}, moment{"fremovexattr", "SIGINT"}}) {
    SCOPED_TRACE(std::string(m.call) + " " + m.signal);
    remove_partners(dir);
    fs::create_symlink("../outside", served / "taken_d.szs");
    const run_result ended = run_program(
        strace_program,
        traced_pairling(trace, std::string(m.call) + ",unlinkat",
                        {"-e", "inject=" + std::string(m.call) + ":signal=" + m.signal + ":when=1"},
                        dir));
    ASSERT_TRUE(trace_holds(
        trace, std::string_view(m.signal) == "SIGKILL" ? "killed by SIGKILL" : "--- SIGINT"))
        << "the moment was not reached";
    EXPECT_NE(ended.status, 0);
    reported = reported_partners(ended.out);
    std::sort(reported.begin(), reported.end());
    present = partners_in(dir);
    std::erase(present, "taken_d.szs");
    EXPECT_EQ(reported, present);
    whole_partners(dir, sources);
    if (std::string_view(m.signal) == "SIGINT") {
      EXPECT_EQ(temporary_files_but_folders(dir), 0) << "after Ctrl-C";
      std::ifstream lines(trace);
      bool interrupted = false;
      int removed_one_by_one = 0;
      for (std::string line; std::getline(lines, line);) {
        interrupted = interrupted || line.find("--- SIGINT") != std::string::npos;
        if (interrupted && line.find("unlinkat(") != std::string::npos) ++removed_one_by_one;
      }
      EXPECT_EQ(removed_one_by_one, 0) << "the copies were removed one after another";
    } else if (std::string_view(m.call) == "fremovexattr") {
      EXPECT_FALSE(leftovers(dir).empty()) << "the kill came before the copies were made";
    }
    const run_result later = run_pairling({dir.string()});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(whole_partners(dir, sources), static_cast<int>(sources.size()));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << "after the next run";
  }
  // The sources, the taken name and its archive, and a partner a source.
  EXPECT_EQ(entries_in(), before - 1 + static_cast<std::ptrdiff_t>(sources.size()));
}

TEST(Durability, AShareFolderOthersCanRenameInGetsNoRunFolders) {
  // The server resolves every path: a run folder another user renamed away, a link put in its
  // place, would have the temporaries made where the link leads. Where others may rename the
  // folder's entries (group or world write without the sticky bit), the copies are made one
  // after another in the folder itself, and no ring is set up for copies at once.
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to see whether a ring is set up");
  if (!makes_calls_at_once()) GTEST_SKIP() << without_calls_at_once;
  const file_list sources = {{"a.szs", "a"}, {"b.szs", patterned(4 * KiB, 'b')}};
  const copies all = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}};
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  struct row {
    std::uint32_t mode;
    bool at_once;
  };
  const row rows[] = {{0755, true}, {0775, false}, {0777, false}, {02777, false}, {01777, true}};
  const fs::path trace = scratch.path() / "trace";
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    const std::string folder = "mode" + std::to_string(r.mode);
    fs::create_directory(share.served() / folder);
    write_files(share.served() / folder, sources);
    ASSERT_TRUE(set_posix_mode(share.served() / folder, r.mode));
    const entries before = describe_directory(share.served() / folder);
    const run_result result = run_program(
        strace_program, traced_pairling(trace, "io_uring_setup", {}, share.root() / folder));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, copy_report(all));
    // A kernel that disables io_uring refuses the ring: that run set one up as far as it could.
    EXPECT_EQ(call_count(trace, "io_uring_setup") > 0, r.at_once);
    EXPECT_EQ(describe_directory(share.served() / folder), with_partners(before, all));
  }
}

TEST(Durability, ARunFolderSwappedForALinkInAGroupFolderMakesNothingWhereTheLinkLeads) {
  // In a group folder on a share (mode 2777, no sticky bit), another user renames away every run
  // folder there is and puts a link to another directory in its place, at the moment the run's
  // open of a source waits for the server (held there by a lease on the server's side). Nothing
  // is made where the links lead, and every partner is made, in the folder.
  if (!running_as_root()) GTEST_SKIP() << "needs root, to start a server and mount its share";
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  const fs::path group = share.served() / "group";
  const fs::path elsewhere = share.served() / "elsewhere";
  fs::create_directory(group);
  fs::create_directory(elsewhere);
  write_files(group, {{"a.szs", "a"}, {"b.szs", patterned(4 * KiB, 'b')}});
  ASSERT_TRUE(set_posix_mode(group, 02777));
  const entries before = describe_directory(group);
  const auto swap_run_folders = [&] {
    int moved = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(group)) {
      if (!e.is_directory() || !e.path().filename().string().starts_with(".pairling-")) continue;
      fs::rename(e.path(), group / ("moved-" + std::to_string(++moved)));
      fs::create_directory_symlink(elsewhere, e.path());
    }
  };
  const held_lease_handle lease = hold_write_lease(group / "a.szs", false, swap_run_folders);
  if (!lease) GTEST_SKIP() << "no lease can be taken on a file here";
  // A file made there and removed by the run's end is opened as it is made.
  const open_counter_handle made_elsewhere = count_opens(elsewhere);
  ASSERT_TRUE(made_elsewhere);
  const run_result result = run_pairling({(share.root() / "group").string()});
  ASSERT_EQ(times_asked_to_let_go(*lease), 1) << "the run's open never waited for the lease";
  EXPECT_EQ(opens_counted(*made_elsewhere), 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(result.status, 0) << result.err;
  const copies all = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}};
  EXPECT_EQ(result.out, copy_report(all));
  EXPECT_EQ(describe_directory(group), with_partners(before, all));
}

TEST(Durability, ASourceWhoseServerHoldsItsOpenBackIsNamedOnStandardError) {
  // Another program on the server holds a lease on a source: the server's open of it waits until
  // the holder lets go. The holder lets go only once the run has said which source it waits for.
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  if (!makes_calls_at_once()) GTEST_SKIP() << without_calls_at_once;
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  const fs::path served = share.served() / "archives";
  fs::create_directory(served);
  write_files(served, {{"a.szs", "a"}, {"b.szs", patterned(4 * KiB, 'b')}});
  const entries before = describe_directory(served);
  // Beside the folder, where the holder (another user) can read it.
  const fs::path said = share.served() / "said";
  write_files(share.served(), {{"said", ""}});
  fs::permissions(said, fs::perms::owner_all | fs::perms::others_read);
  const std::string note = "waiting for the share's server to open a.szs\n";
  const auto wait_for_the_note = [&] {
    // Bounded, so that a run that never says it still ends: the server's own wait ends it.
    for (int i = 0; i < 1200 && read_file(said).find(note) == std::string::npos; ++i) {
      usleep(50'000);
    }
  };
  const held_lease_handle lease = hold_write_lease(served / "a.szs", false, wait_for_the_note);
  if (!lease) GTEST_SKIP() << "no lease can be taken on a file here";
  const run_result result =
      run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>\"$2\"", PAIRLING_PATH,
                              (share.root() / "archives").string(), said.string()});
  ASSERT_EQ(times_asked_to_let_go(*lease), 1) << "the run's open never waited for the lease";
  // The server here answers one request at a time: what it was asked after it waits too.
  const std::string b_note = "waiting for the share's server to open b.szs\n";
  EXPECT_TRUE(read_file(said) == note || read_file(said) == note + b_note) << read_file(said);
  EXPECT_EQ(result.status, 0);
  const copies all = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}};
  EXPECT_EQ(result.out, copy_report(all));
  EXPECT_EQ(describe_directory(served), with_partners(before, all));
}

TEST(Durability, AShareCopiesWithinALowDescriptorLimitAsADiskDoes) {
  // Copies at once, their run folders and the rest of the run share one budget of descriptors:
  // at 12 a share's copies are made one after another, as a disk's, at 16 at once in one folder.
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  file_list sources;
  copies all;
  for (int i = 0; i < 20; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(3 * KiB, static_cast<char>('a' + i)));
    all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
  }
  // In the order of the sources' names, as the report has them.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  for (const std::string limit : {"12", "16"}) {
    scoped_temp_dir disk;
    // A folder of its own on the share each time: the client keeps what it listed a while.
    const fs::path served = share.served() / ("archives" + limit);
    fs::create_directory(served);
    for (const fs::path& dir : {disk.path(), served}) write_files(dir, sources);
    const entries before = describe_directory(disk.path());
    for (const fs::path& dir : {disk.path(), share.root() / served.filename()}) {
      const run_result result = run_program(
          "/bin/sh",
          {"-c", "ulimit -n " + limit + " && exec \"$0\" \"$1\"", PAIRLING_PATH, dir.string()});
      EXPECT_EQ(result.status, 0) << "ulimit -n " << limit << " in " << dir << ": " << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, copy_report(all));
    }
    EXPECT_EQ(describe_directory(disk.path()), with_partners(before, all));
    EXPECT_EQ(describe_directory(served), with_partners(before, all));
  }
}

TEST(Durability, ASparseSourceOnAShareGetsAPartnerWithHolesOnTheServer) {
  // sshfs tells no holes and makes up its sizes on disk: runs of zero blocks are left as holes
  // there, what the server's disk holds shows it, and every byte and the size stay the source's.
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  if (!keeps_holes_on_shares()) {
    GTEST_SKIP() << "the portable build tells no share's client from a disk: a share gets every "
                    "byte of a sparse source";
  }
  scoped_temp_dir scratch;
  const network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  const fs::path served = share.served() / "archives";
  fs::create_directory(served);
  struct row {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::string>> data;  // at offsets, zeros elsewhere
    std::uint64_t most_allocated;  // the partner's bytes on the server's disk at most
  };
  const row rows[] = {
      {"sparse.szs", 256 * MiB, {{100 * MiB + 7, "hello"}}, 1 * MiB},
      // Zero runs that begin and end inside blocks, and a file that ends in zeros past its last
      // data: only the whole zero blocks between are holes, and the size is the source's.
      {"unaligned.szs",
       5 * MiB + 123,
       {{0, std::string(10'000, 'a')}, {3 * MiB + 5'000, std::string(777, 'b')}},
       64 * KiB},
      {"ends_in_data.szs", 2 * MiB + 1'001, {{2 * MiB + 997, "tail"}}, 64 * KiB},
      // Data with no zero block in it is written whole.
      {"dense.szs", 3 * MiB + 5, {{0, patterned(3 * MiB + 5, 'd')}}, 4 * MiB},
  };
  copies all;
  for (const row& r : rows) {
    const fs::path source = served / r.name;
    write_file(source, "");
    ASSERT_TRUE(make_sparse(source));
    fs::resize_file(source, r.size);
    for (const auto& [offset, bytes] : r.data) write_at(source, offset, bytes);
    all.emplace_back(fs::path(r.name).stem().string() + "_d.szs", r.name);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // Through the ring, and where io_uring is refused (a sandbox's filter) one call after another.
  const fs::path trace = scratch.path() / "trace";
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "one after another");
    if (!at_once && !can_trace()) {
      std::cout << "skipped: one after another (" << posix_needs("strace") << ")\n";
      continue;
    }
    const fs::path dir = share.root() / "archives";
    const run_result result =
        at_once ? run_pairling({dir.string()})
                : run_program(strace_program,
                              traced_pairling(trace, "io_uring_enter", refusing_io_uring, dir));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, copy_report(all));
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path partner = served / (fs::path(r.name).stem().string() + "_d.szs");
      EXPECT_EQ(fs::file_size(partner), r.size);
      EXPECT_TRUE(same_content(served / r.name, partner));
      EXPECT_LE(allocated_bytes(partner), r.most_allocated);
    }
    EXPECT_GE(allocated_bytes(served / "dense_d.szs"), 3 * MiB);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    remove_partners(dir);
  }
}

TEST(Durability, TwoMachinesOnOneShareReportEachPartnerOnceAndReplaceNone) {
  // sshfs answers a link onto a name that exists with EPERM, and the lock of a look and a rename
  // holds on one mount only: each run must tell a name taken from links refused by the name.
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start a server and mount its share");
  scoped_temp_dir scratch;
  network_share share("sshfs", scratch.path());
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  const fs::path other_machine = share.mount_again();
  if (other_machine.empty()) GTEST_SKIP() << "the share does not mount a second time";
  constexpr int sources = 42;
  // Runs on two machines race for the same names more often the more times they are tried.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string folder = "archives" + std::to_string(attempt);
    fs::create_directory(share.served() / folder);
    copies all;
    for (int i = 0; i < sources; ++i) {
      write_file(share.served() / folder / numbered(i, ".szs"),
                 patterned(4 * KiB, static_cast<char>('a' + (i + attempt) % 26)));
      all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
    }
    const entries before = describe_directory(share.served() / folder);
    program_handle first = start_program(PAIRLING_PATH, {(share.root() / folder).string()});
    program_handle second = start_program(PAIRLING_PATH, {(other_machine / folder).string()});
    const run_result results[] = {finish_program(std::move(first)),
                                  finish_program(std::move(second))};
    std::multiset<std::string> reported;
    for (const run_result& result : results) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      std::istringstream lines(result.out);
      std::string line;
      while (std::getline(lines, line)) {
        const auto at = line.find(" has been copied from ");
        if (at != std::string::npos) reported.insert(line.substr(0, at));
      }
    }
    // Each once: a partner reported by both runs was made by both, the later replacing the other.
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(sources)) << "attempt " << attempt;
    EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), reported.size());
    EXPECT_EQ(describe_directory(share.served() / folder), with_partners(before, all));
  }
}

TEST(Durability, EveryPartnerReportedOnAShareIsOnItsServerAfterAPowerCutThere) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount an image and serve it");
  // The share's folder is an ext4 image on the server, whose power goes right after the run.
  scoped_temp_dir scratch;
  disk_image disk("ext4", scratch.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot make and mount ext4 here";
  const fs::path share_scratch = scratch.path() / "share";
  const fs::path served = share_scratch / "sshfs" / "served";
  fs::create_directories(served);
  // The client takes no link for the folder it serves: the image's folder is mounted there too.
  ASSERT_EQ(run_program("/usr/bin/mount", {"--bind", disk.root().string(), served.string()}).status,
            0);
  std::unique_ptr<mount_guard> bound(new mount_guard{served});
  file_list sources;
  for (int i = 1; i <= 20; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(4 * KiB, static_cast<char>('a' + i)));
  }
  const fs::path on_server = disk.root() / "archives";
  fs::create_directory(on_server);
  write_files(on_server, sources);
  disk.settle();
  network_share share("sshfs", share_scratch);
  if (!share.mounted()) GTEST_SKIP() << share.why_not();
  ASSERT_EQ(share.served(), served);

  const run_result result = run_pairling({(share.root() / "archives").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> reported = reported_partners(result.out);
  ASSERT_EQ(reported.size(), sources.size()) << result.out;
  ASSERT_TRUE(disk.cut_power());
  share.drop_connection();
  bound.reset();
  ASSERT_TRUE(disk.remount());
  for (const std::string& partner : reported) {
    EXPECT_TRUE(fs::exists(on_server / partner)) << partner << " was reported and is gone";
  }
  EXPECT_EQ(expect_whole_or_absent(on_server, sources), static_cast<int>(reported.size()));
}

TEST(Durability, ADroppedConnectionGivesAClearErrorAndLeavesNothingUncleared) {
  if (!running_as_root())
    GTEST_SKIP() << posix_needs("root, to start servers and mount their shares");
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to hold the run as the server goes");
  // Few files: a client that lost its server may take seconds to fail each file still open.
  file_list sources;
  for (int i = 0; i < 8; ++i) {
    sources.emplace_back(numbered(i, ".szs"), patterned(4 * MiB, static_cast<char>('a' + i)));
  }
  int tried = 0;
  for (const char* kind : network_share_kinds) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    network_share share(kind, scratch.path());
    const fs::path dir = archives_on(share, sources);
    if (dir.empty()) continue;
    ++tried;

    // The server goes while strace holds the run halfway through its copies (the calls counted
    // in a first run's trace).
    const fs::path trace = scratch.path() / "trace";
    run_program(strace_program, traced_pairling(trace, "all", {}, dir));
    remove_partners(dir);
    std::string call =
        call_number(trace, "copy_file_range", "") > 0 ? "copy_file_range" : "pwrite64";
    int moment = call_count(trace, call) / 2;
    if (moment == 0) {
      // Through the ring (a FUSE client's) the copies' reads and writes are the ring's, which
      // strace cannot see, and whose waits vary from run to run: the server goes once their data
      // is written, at the look at the first source after the copies made (still empty then).
      call = "newfstatat";
      moment = call_number(trace, call, "st_size=4194304, ...}, AT_EMPTY_PATH",
                           "st_size=0, ...}, AT_EMPTY_PATH");
    }
    ASSERT_GT(moment, 0);
    std::chrono::steady_clock::time_point dropped;
    bool stopped = false;
    const run_result result = run_stopped_after(
        trace, call, moment, dir,
        [&] {
          share.drop_connection();
          dropped = std::chrono::steady_clock::now();
        },
        stopped);
    ASSERT_TRUE(stopped);
    const std::vector<std::string> reported = reported_partners(result.out);
    std::cout << kind << ": the server went halfway through the copies; the run ended "
              << seconds_since(dropped) << " s later with " << reported.size()
              << " partners reported\n";
    // The run ends, and its message says which copy failed.
    EXPECT_EQ(result.status, pairling_failure);
    // A server gone holds back the opens under way, which the run may name first.
    std::string message = result.err;
    for (std::size_t end;
         message.starts_with("waiting for ") && (end = message.find('\n')) != std::string::npos;) {
      message.erase(0, end + 1);
    }
    EXPECT_TRUE(message.starts_with("error:fail to copy ")) << result.err;

    ASSERT_TRUE(share.restore()) << share.why_not();
    for (const std::string& partner : reported) EXPECT_TRUE(fs::exists(dir / partner)) << partner;
    expect_whole_or_absent(dir, sources);
    const run_result rerun = run_pairling({dir.string()});
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(expect_whole_or_absent(dir, sources), static_cast<int>(sources.size()));
    EXPECT_EQ(temporary_files(dir), 0);
  }
  if (tried == 0) GTEST_SKIP() << "no network share could be started here";
}

TEST(Durability, APartnerUnderOtherLetterCaseIsPresentWhereCaseDoesNotCount) {
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to mount file systems");
  // The source is larger than the room left, so a copy attempted at all would fail.
  const file_list sources = {{"a.szs", patterned(200 * MiB, 'a')}, {"A_D.SZS", "present"}};
  for (const char* kind : {"exfat", "vfat"}) {
    SCOPED_TRACE(kind);
    scoped_temp_dir scratch;
    const disk_image disk(kind, scratch.path());
    const fs::path dir = archives_on(disk, sources);
    if (dir.empty()) continue;
    const entries before = describe_directory(dir);
    const run_result result = run_pairling({dir.string()});
    EXPECT_EQ(result.out, copy_report({}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(describe_directory(dir) == before);
  }
}
