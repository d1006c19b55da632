// pairling when things go wrong: full disks, read-only places, kills, concurrent runs, hostile
// names and permissions. Whatever happens, a partner is whole or absent and nothing else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Faults, FileSizeLimitFailsTheCopyAndLeavesNoTrace) {
  const run_options options{.file_size_limit = 256 * KiB};
  if (unsupported(options)) GTEST_SKIP() << "no file size limit on this system";
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", patterned(64 * KiB, 'a')},
                           {"b.szs", patterned(1024 * KiB, 'b')},
                           {"c.szs", patterned(64 * KiB, 'c')}});
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()}, options);
  expect_stopped_at("b.szs", {{"a_d.szs", "a.szs"}}, result, dir.path(), before);
}

TEST(Faults, FullDiskFailsTheCopyAndGivesTheSpaceBack) {
  scoped_temp_dir dir;
  if (!mount_small_file_system(dir.path(), 4 * MiB)) {
    GTEST_SKIP() << "mounting a small file system is not allowed here";
  }
  const mount_guard guard{dir.path()};
  write_files(dir.path(),
              {{"a.szs", patterned(1024 * KiB, 'a')}, {"b.szs", patterned(1536 * KiB, 'b')}});
  const entries before = describe_directory(dir.path());
  // With a trailing separator: Windows' C++ library asks about the folder a path's last name is
  // in, which is not on the small file system.
  const fs::path mounted = dir.path() / "";
  const auto free_before = fs::space(mounted).free;
  const run_result result = run_pairling({dir.path().string()});
  expect_stopped_at("b.szs", {{"a_d.szs", "a.szs"}}, result, dir.path(), before);
  fs::remove(dir.path() / "a_d.szs");
  EXPECT_EQ(fs::space(mounted).free, free_before);
}

TEST(Faults, ReadOnlyDirectoryChangesNothing) {
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}, {"b.szs", "B"}});
  if (!mount_read_only(dir.path())) GTEST_SKIP() << "mounting is not allowed here";
  const mount_guard guard{dir.path()};
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()});
  expect_stopped_at("a.szs", {}, result, dir.path(), before);
}

TEST(Faults, CopiesUnderATemporaryNameWhereFilesCannotBeUnnamed) {
  const run_options options{.file_size_limit = 256 * KiB, .without_proc = true};
  if (unsupported(options)) GTEST_SKIP() << posix_needs("root on Linux");
  if (PROGRAMS_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs /proc";
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", patterned(100 * KiB, 'a')},
                           {"b.szs", "B"},
                           {"b_d.szs", "kept"},
                           {"c.szs", patterned(1024 * KiB, 'c')}});
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()}, options);
  // Neither the published temporary name nor the one of the failed copy is left.
  expect_stopped_at("c.szs", {{"a_d.szs", "a.szs"}}, result, dir.path(), before);
}

TEST(Faults, ANameRefusedForAnyReasonButBeingTakenTriesTheNextWay) {
  // As network file systems' clients refuse a link or a rename (with EIO, among others).
  const run_options options{.without_proc = true};
  if (unsupported(options) || !can_trace()) GTEST_SKIP() << posix_needs("root on Linux, strace");
  if (PROGRAMS_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs /proc";
  for (const char* refused : {"linkat", "linkat,renameat2"}) {
    SCOPED_TRACE(refused);
    scoped_temp_dir dir;
    write_files(dir.path(), {{"a.szs", "A"}, {"b.szs", "B"}, {"b_d.szs", "kept"}});
    const entries before = describe_directory(dir.path());
    const run_result result =
        run_program(strace_program,
                    {"-f", "-o", "/dev/null", "-e", std::string("inject=") + refused + ":error=EIO",
                     PAIRLING_PATH, dir.path().string()},
                    options);
    EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(describe_directory(dir.path()), with_partners(before, {{"a_d.szs", "a.szs"}}));
  }
}

TEST(Faults, AFileSystemThatCannotBeToldIsFlushedFileByFile) {
  // As a network share whose connection dropped answers: syncfs might not reach it. (strace
  // injects only into the calls it traces.)
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace");
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  write_files(dir, {{"a.szs", "A"}, {"b.szs", "B"}, {"c.szs", "C"}});
  const fs::path trace = scratch.path() / "trace";
  const run_result result = run_program(
      strace_program, {"-f", "-o", trace.string(), "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                       "trace=fsync,syncfs,fstatfs,statfs", "-e",
                       "inject=fstatfs,statfs:error=ENOTCONN", PAIRLING_PATH, dir.string()});
  EXPECT_EQ(result.status, 0);
  const std::string calls = read_file(trace);
  std::size_t fsyncs = 0;
  for (std::size_t at = calls.find("fsync("); at != std::string::npos;
       at = calls.find("fsync(", at + 1)) {
    ++fsyncs;
  }
  EXPECT_EQ(calls.find("syncfs("), std::string::npos);
  EXPECT_GE(fsyncs, 4U) << "one flush for each of the three partners, one for the directory";
}

TEST(Faults, AMaskTheSystemRefusesToTellLeavesPartnersTheirOwnersBits) {
  // A sandbox's filter may refuse umask, which never fails otherwise: a mask of -1 gave partners
  // no permission bits at all, which their owner could not read.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace");
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}});
  fs::permissions(dir.path() / "a.szs", fs::perms(0644));
  const run_result result = run_program(
      strace_program, {"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                       "inject=umask:error=EPERM", PAIRLING_PATH, dir.path().string()});
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(fs::status(dir.path() / "a_d.szs").permissions(), fs::perms(0600));
}

TEST(Faults, AWriteThatMakesNoProgressFailsTheCopy) {
  // As a file system whose writes take nothing and report no error: trying again would loop for
  // ever. strace makes every write of data return 0, with the kernel's own copies refused, so
  // that the data goes through writes.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace");
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", patterned(64 * KiB, 'a')}});
  const entries before = describe_directory(dir.path());
  const run_result result =
      run_program(strace_program, {"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                   "-e", "inject=ioctl,copy_file_range:error=EOPNOTSUPP", "-e",
                                   "inject=pwrite64:retval=0", PAIRLING_PATH, dir.path().string()});
  expect_stopped_at("a.szs", {}, result, dir.path(), before);
}

// The names dir holds after a killed run, sorted, once the temporary files are removed that a kill
// leaves where the system cannot make them unnamed.
std::vector<std::string> names_after_a_kill(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (kills_can_leave_temporary_files() && is_temporary_file_name(name)) {
      fs::remove(entry.path());
    } else {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Faults, KilledMidCopyLeavesThePartnerWholeOrAbsent) {
  // strace kills the run as it enters a chosen call, found in a first run's trace: the call is
  // never made.
  if (!can_trace()) {
    GTEST_SKIP() << posix_needs("strace, to kill the run at a chosen call");
  }
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const std::string content = patterned(32 * MiB, 'k');
  write_file(dir / "big.szs", content);
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program, traced_pairling(trace, "all", {}, dir));
  fs::remove(dir / "big_d.szs");
  // The last call of the copy before its data is flushed, and the one halfway to it.
  const traced_call copy_done = call_before(trace, "fsync(");
  ASSERT_FALSE(copy_done.name.empty());
  struct row {
    const char* what;
    traced_call call;
    bool whole;  // whether the partner is there, whole
  };
  const row rows[] = {
      {"its temporary's making", {"openat", call_number(trace, "openat", temporary_made)}, false},
      {"halfway through the copy", {copy_done.name, (copy_done.number + 1) / 2}, false},
      {"the flush of its data", {"fsync", call_number(trace, "fsync", "fsync(")}, false},
      {"its naming", {"linkat", call_number(trace, "linkat", "big_d.szs")}, false},
      {"the names' flush", {"fsync", call_number(trace, "fsync", "fsync(", "linkat(")}, true},
      {"its line", {"write", call_number(trace, "write", "write(1, ")}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kill_as_it_enters(trace, r.call, dir);
    // Nothing but the source and perhaps its whole partner: no partial partner, and no temporary
    // file where the system can make them unnamed.
    const std::vector<std::string> names = names_after_a_kill(dir);
    if (r.whole) {
      EXPECT_EQ(names, (std::vector<std::string>{"big.szs", "big_d.szs"}));
      // Compared apart from the listing, so that a failure does not print 32 MiB.
      EXPECT_TRUE(read_file(dir / "big_d.szs") == content);
      fs::remove(dir / "big_d.szs");
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"big.szs"});
    }
  }
  const run_result rerun = run_pairling({dir.string()});
  EXPECT_EQ(rerun.out, copy_report({{"big_d.szs", "big.szs"}}));
  EXPECT_TRUE(read_file(dir / "big_d.szs") == content);
}

TEST(Faults, AWindowsRunKilledAtAnyMomentLeavesThePartnerWholeOrAbsent) {
  // No tracer stops a Windows program at a chosen call: the kills come at four moments, and what
  // is checked holds at every moment.
  if (is_posix_system()) GTEST_SKIP() << "POSIX systems kill the run at chosen calls";
  scoped_temp_dir dir;
  const std::string content = patterned(128 * MiB, 'k');
  write_file(dir.path() / "big.szs", content);
  for (const int delay_ms : {0, 20, 80, 160}) {
    SCOPED_TRACE(delay_ms);
    program_handle run = start_program(PAIRLING_PATH, {dir.path().string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill_program(*run);
    finish_program(std::move(run));
    const std::vector<std::string> names = names_after_a_kill(dir.path());
    if (names == std::vector<std::string>{"big.szs", "big_d.szs"}) {
      EXPECT_TRUE(read_file(dir.path() / "big_d.szs") == content);
      fs::remove(dir.path() / "big_d.szs");
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"big.szs"});
    }
  }
}

TEST(Faults, TwoRunsAtOnceMakeEachPartnerOnce) {
  scoped_temp_dir dir;
  constexpr int sources = 300;
  for (int i = 0; i < sources; ++i) {
    write_file(dir.path() / numbered(i, ".szs"), patterned(16 * KiB, static_cast<char>(i)));
  }
  const entries before = describe_directory(dir.path());
  program_handle first = start_program(PAIRLING_PATH, {dir.path().string()});
  program_handle second = start_program(PAIRLING_PATH, {dir.path().string()});
  const run_result results[] = {finish_program(std::move(first)),
                                finish_program(std::move(second))};

  std::multiset<std::string> reported;
  int copied = 0;
  for (const run_result& result : results) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto at = line.find(" has been copied from ");
      if (at != std::string::npos) {
        reported.insert(line.substr(0, at));
      } else {
        copied += std::stoi(line);
      }
    }
  }
  EXPECT_EQ(copied, sources);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(sources));
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), reported.size());
  copies all;
  for (int i = 0; i < sources; ++i) {
    all.emplace_back(numbered(i, "_d.szs"), numbered(i, ".szs"));
  }
  EXPECT_EQ(describe_directory(dir.path()), with_partners(before, all));
}

namespace {

// Waits until a temporary file of pairling's is listed in dir, at most a minute. Returns false
// when none came.
bool temporary_comes_in(const fs::path& dir) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (is_temporary_file_name(entry.path().filename().string())) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

TEST(Faults, APartnerMadeMeanwhileBySomeoneElseIsNeverReplaced) {
  // No tracer stops a Windows run at a chosen call: the entry is made once the run has listed the
  // folder (the large archive's temporary is there), and before it names the small archive's
  // partner (the large one's, named first, is not there yet).
  if (is_posix_system()) GTEST_SKIP() << "POSIX systems are stopped at their naming call";
  struct row {
    const char* what;
    std::function<bool(const fs::path&)> make;
    std::function<bool(const fs::path&)> left;  // whether the entry is still what was made
  };
  const row rows[] = {
      {"a file",
       [](const fs::path& path) {
         write_file(path, "someone else's");
         return true;
       },
       [](const fs::path& path) { return read_file(path) == "someone else's"; }},
      // A rename that must not replace, done as a look then a rename (wine, a Samba server), finds
      // no file at a link that leads nowhere, and replaces it.
      {"a link that leads nowhere", make_dangling_link,
       [](const fs::path& path) { return !fs::is_regular_file(path); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir dir;
    write_file(dir.path() / "a.szs", patterned(64 * MiB, 'a'));
    write_file(dir.path() / "b.szs", "B");
    program_handle run = start_program(PAIRLING_PATH, {dir.path().string()});
    const bool seen = temporary_comes_in(dir.path());
    const bool made = seen && r.make(dir.path() / "b_d.szs");
    const bool in_time = !fs::exists(dir.path() / "a_d.szs");
    const run_result result = finish_program(std::move(run));
    const bool left = r.left(dir.path() / "b_d.szs");
    remove_dangling_link(dir.path() / "b_d.szs");
    ASSERT_TRUE(seen) << "the run made no temporary";
    if (!made) GTEST_SKIP() << "the tests cannot make such an entry here";
    ASSERT_TRUE(in_time) << "the run named the large archive's partner before the entry was made";
    EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(left);
    EXPECT_TRUE(read_file(dir.path() / "a_d.szs") == read_file(dir.path() / "a.szs"));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(is_temporary_file_name(entry.path().filename().string()));
    }
  }
}

TEST(Faults, HostileNamesAreOrdinaryNames) {
  const std::vector<std::string> names = {
      "a*b.szs",        "what?.szs",     "back\\slash.szs",      "\"quoted\".szs",
      "it's.szs",       "new\nline.szs", "\xff\xfe invalid.szs", "-rf.szs",
      "$(touch x).szs", "`touch y`.szs", "; touch z.szs",        "<in>|out.szs",
      "tab\t.szs",      "%s%n%x.szs",    "pist\u00eb.szs",       " .szs",
  };
  scoped_temp_dir dir;
  copies made;
  for (const std::string& name : names) {
    try {
      write_file(dir.path() / from_utf8(name), name);
      made.emplace_back(name.substr(0, name.size() - 4) + "_d.szs", name);
    } catch (const std::exception&) {
      // A name this system refuses is left out.
    }
  }
  std::sort(made.begin(), made.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()}, {.working_directory = dir.path()});
  EXPECT_EQ(result.out, copy_report(made));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(describe_directory(dir.path()), with_partners(before, made));
}

TEST(Faults, WhatPermissionsForbidFailsOrIsLeftAlone) {
  const run_options options{.unprivileged = true};
  if (unsupported(options)) GTEST_SKIP() << posix_needs("root, to run as another user");
  constexpr fs::perms read_and_search = fs::perms::owner_read | fs::perms::owner_exec;
  struct row {
    const char* what;
    file_list files;
    const char* restricted;  // the entry whose permissions are taken away; "" for the directory
    fs::perms left;          // what it keeps
    copies made;
    std::string err;  // DIR stands for the directory's path
  };
  const row rows[] = {
      {"unreadable source",
       {{"a.szs", "A"}, {"b.szs", "B"}},
       "a.szs",
       fs::perms::none,
       {},
       "error:fail to copy a.szs"},
      {"unreadable partner",
       {{"a.szs", "A"}, {"a_d.szs", "kept"}, {"b.szs", "B"}},
       "a_d.szs",
       fs::perms::none,
       {{"b_d.szs", "b.szs"}},
       ""},
      {"directory without write permission",
       {{"a.szs", "A"}},
       "",
       read_and_search,
       {},
       "error:fail to copy a.szs"},
      {"unreadable directory",
       {{"a.szs", "A"}},
       "",
       fs::perms::owner_exec,
       {},
       "error: DIR is not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir root;
    const fs::path dir = root.path() / "d";
    fs::create_directory(dir);
    write_files(dir, r.files);
    const entries before = describe_directory(dir);
    give_to_unprivileged_user(root.path());
    fs::permissions(dir / r.restricted, r.left);

    const run_result result = run_pairling({dir.string()}, options);
    fs::permissions(dir, fs::perms::owner_all);
    std::string err = r.err;
    if (const auto at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, dir.string());
    if (err.empty()) {
      EXPECT_EQ(result.out, copy_report(r.made));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected_error(err));
      EXPECT_EQ(result.status, pairling_failure);
    }
    fs::permissions(dir / r.restricted, fs::perms::owner_all);
    EXPECT_EQ(describe_directory(dir), with_partners(before, r.made));
  }
}
