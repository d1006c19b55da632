#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(Pairling, CopiesEachArchiveThatHasNoPartner) {
  struct row {
    const char* what;
    file_list files;
    copies made;  // in output order
  };
  const row rows[] = {
      {"partner present, partner made, other file",
       {{"a.szs", "A"}, {"a_d.szs", "old"}, {"b.szs", "B"}, {"c.txt", "C"}},
       {{"b_d.szs", "b.szs"}}},
      {"the suffix is case-sensitive",
       {{"x.SZS", "1"}, {"y.Szs", "2"}, {"z.szs", "3"}},
       {{"z_d.szs", "z.szs"}}},
      {"a bare suffix is an archive", {{".szs", "dot"}}, {{"_d.szs", ".szs"}}},
      {"short names",
       {{"szs", "1"}, {"a.sz", "2"}, {"d.szs", "3"}, {"_d.szs", "4"}},
       {{"d_d.szs", "d.szs"}}},
      {"dotted stems keep their whole stem",
       {{"a.b.szs", "AB"}, {"a.szs", "A"}},
       {{"a.b_d.szs", "a.b.szs"}, {"a_d.szs", "a.szs"}}},
      {"ascending byte order",
       {{"b.szs", "b"}, {"a.szs", "a"}, {"C.szs", "C"}, {"-c.szs", "-"}},
       {{"-c_d.szs", "-c.szs"}, {"C_d.szs", "C.szs"}, {"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}},
      {"names a shell would act on",
       {{"a b.szs", "1"}, {"$HOME.szs", "2"}, {"it's.szs", "3"}, {"%d;&.szs", "4"}},
       {{"$HOME_d.szs", "$HOME.szs"},
        {"%d;&_d.szs", "%d;&.szs"},
        {"a b_d.szs", "a b.szs"},
        {"it's_d.szs", "it's.szs"}}},
      {"names outside ASCII",
       {{"pist\u00eb.szs", "1"}, {"\u30c8\u30e9\u30c3\u30af.szs", "2"}},
       {{"pist\u00eb_d.szs", "pist\u00eb.szs"},
        {"\u30c8\u30e9\u30c3\u30af_d.szs", "\u30c8\u30e9\u30c3\u30af.szs"}}},
      {"binary content is copied exactly",
       {{"bin.szs", "\r\n\x1a\0\xff\r"s + std::string(300000, '\0') + "end"}},
       {{"bin_d.szs", "bin.szs"}}},
      {"an empty directory", {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir dir;
    write_files(dir.path(), r.files);
    const entries before = describe_directory(dir.path());
    const run_result first = run_pairling({dir.path().string()});
    EXPECT_EQ(first.out, copy_report(r.made));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    const entries after = describe_directory(dir.path());
    EXPECT_EQ(after, with_partners(before, r.made));

    const run_result second = run_pairling({dir.path().string()});
    EXPECT_EQ(second.out, copy_report({}));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(describe_directory(dir.path()), after);
  }
}

TEST(Pairling, AcceptsTheDirectoriesItLeavesWithNamesNearTheLimit) {
  const std::string katakana = "\u30c8";  // three bytes in UTF-8
  std::string multibyte;
  for (int i = 0; i < 19; ++i) multibyte += katakana;
  for (const std::string& stem :
       {std::string(57, 'a'), std::string(58, 'n'), multibyte + "a", std::string(60, 'p')}) {
    const std::string source = stem + ".szs";
    SCOPED_TRACE(source.size());
    scoped_temp_dir dir;
    write_file(dir.path() / from_utf8(source), "near the limit");
    // A source of 61 or 62 bytes gets a partner of 63 or 64, which the next run accepts. The
    // 64-byte name that is itself a partner is left alone.
    const run_result first = run_pairling({dir.path().string()});
    const run_result second = run_pairling({dir.path().string()});
    if (source.size() <= 62) {
      EXPECT_EQ(first.out, copy_report({{stem + "_d.szs", source}}));
      EXPECT_EQ(first.status, 0);
      EXPECT_EQ(read_file(dir.path() / from_utf8(stem + "_d.szs")), "near the limit");
      EXPECT_EQ(second.out, copy_report({}));
      EXPECT_EQ(second.status, 0);
    } else {
      EXPECT_EQ(first.err, expected_error("error: file name is too big"));
      EXPECT_EQ(first.status, pairling_failure);
    }
  }
}

TEST(Pairling, RefusesAnyLongerNameBeforeCopying) {
  const std::string too_long = std::string(63, 'z');
  for (const std::string& name :
       {too_long, too_long + ".szs", "0" + too_long, std::string(59, 'z') + "_d.szs"}) {
    SCOPED_TRACE(name);
    scoped_temp_dir dir;
    write_files(dir.path(), {{"a.szs", "A"}, {"y.szs", "Y"}, {name, "long"}});
    const entries before = describe_directory(dir.path());
    const run_result result = run_pairling({dir.path().string()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected_error("error: file name is too big"));
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_EQ(describe_directory(dir.path()), before);
  }
}

TEST(Pairling, StopsAtTheFirstSourceThatIsNotARegularFile) {
  struct row {
    const char* what;
    std::function<bool(const fs::path&)> make;  // makes the entry; false where the system can't
  };
  const row rows[] = {
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }},
      {"FIFO", [](const fs::path& p) { return make_fifo(p); }},
      {"socket", [](const fs::path& p) { return make_socket(p); }},
      {"link to an endless device",
       [](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink("/dev/zero", p, ec);
         return !ec && fs::exists("/dev/zero");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir dir;
    write_files(dir.path(), {{"c.szs", "C"}, {"e.szs", "E"}});
    if (!r.make(dir.path() / "d.szs")) {
      std::cout << "skipped on this system: a " << r.what << " source\n";
      continue;
    }
    const entries before = describe_directory(dir.path());
    const run_result result = run_pairling({dir.path().string()});
    expect_stopped_at("d.szs", {{"c_d.szs", "c.szs"}}, result, dir.path(), before);
  }
}

TEST(Pairling, ReportsWhatItCannotWorkOn) {
  scoped_temp_dir dir;
  write_file(dir.path() / "plain.szs", "P");
  const std::string missing = (dir.path() / "missing").string();
  const std::string plain = (dir.path() / "plain.szs").string();
  struct row {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {"no argument", {}, expected_error("error: no argument")},
      {"missing directory", {missing}, expected_error("error: " + missing + " is not a directory")},
      {"plain file", {plain}, expected_error("error: " + plain + " is not a directory")},
      {"empty path", {""}, expected_error("error:  is not a directory")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_result result = run_pairling(r.args, {.working_directory = dir.path()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_EQ(describe_directory(dir.path()), (entries{{"plain.szs", "file:P"}}));
  }
}

TEST(Pairling, WorksOnTheDirectoryEachArgumentFormNames) {
  struct row {
    const char* what;
    std::string target;       // the directory meant, under the scratch root
    std::string working_dir;  // where pairling starts, under the scratch root
    std::string argument;     // empty: the target's absolute path
  };
  const row rows[] = {
      {"absolute path", "p/d", "", ""},
      {"single name", "p/d", "p", "d"},
      {"nested relative path", "p/d", "", "p/d"},
      {"trailing separator", "p/d", "", "p/d/"},
      {"current directory", "p/d", "p/d", "."},
      {"parent directory", "p/d", "p/d/inner", ".."},
      {"relative path through the parent", "p/d", "p/other", "../d"},
      {"spaces", "my dir", "", "my dir"},
      {"a name outside ASCII", "pist\u00eb/\u30c8\u30e9\u30c3\u30af", "", ""},
      {"leading dash", "-d", "", "-d"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir root;
    const fs::path target = root.path() / r.target;
    fs::create_directories(target / "inner");
    fs::create_directories(root.path() / "p" / "other");
    write_file(target / "a.szs", "A");
    const std::string argument = r.argument.empty() ? target.string() : r.argument;
    const run_result result =
        run_pairling({argument, "ignored"}, {.working_directory = root.path() / r.working_dir});
    EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(target / "a_d.szs"), "A");
  }
}

TEST(Pairling, LeavesExistingEntriesAlone) {
  scoped_temp_dir root;
  const fs::path dir = root.path() / "d";
  fs::create_directories(dir / "e_d.szs");
  write_file(root.path() / "tmp.txt", "the user's own");
  write_files(dir, {{"a.szs", "A"}, {"a_d.szs", "other content"}, {"b.szs", "B"}, {"e.szs", "E"}});
  const entries before = describe_directory(dir);
  const run_result result = run_pairling({dir.string()});
  EXPECT_EQ(result.out, copy_report({{"b_d.szs", "b.szs"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(describe_directory(dir), with_partners(before, {{"b_d.szs", "b.szs"}}));
  EXPECT_EQ(describe_directory(root.path()),
            (entries{{"d", "dir"}, {"tmp.txt", "file:the user's own"}}));
}

TEST(Pairling, NeverWritesThroughALinkAndCopiesWhatALinkLeadsTo) {
  scoped_temp_dir root;
  const fs::path dir = root.path() / "d";
  fs::create_directory(dir);
  write_file(root.path() / "real.bin", "linked content");
  write_files(dir, {{"b.szs", "B"}});
  std::error_code ec;
  fs::create_symlink("../outside/b_d.szs", dir / "b_d.szs", ec);
  if (!ec) fs::create_symlink("../real.bin", dir / "c.szs", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here";

  const entries before = describe_directory(dir);
  const run_result result = run_pairling({dir.string()});
  EXPECT_EQ(result.out, copy_report({{"c_d.szs", "c.szs"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  entries expected = before;
  expected["c_d.szs"] = "file:linked content";  // a plain file, not a second link
  EXPECT_EQ(describe_directory(dir), expected);
  EXPECT_FALSE(fs::exists(root.path() / "outside"));
}

TEST(Pairling, ASourceOnAPseudoFileSystemFailsItsCopy) {
  // Its files make their content up as they are read, whatever their size says (0 here): one,
  // /proc/PID/pagemap, yields far more than any disk holds. A build that cannot tell such a file
  // system finds data past the size it saw, as in a source that changed.
  const fs::path pseudo_file = "/proc/version";
  if (!is_posix_system() || !fs::exists(pseudo_file)) GTEST_SKIP() << "no pseudo-file here";
  scoped_temp_dir dir;
  fs::create_symlink(pseudo_file, dir.path() / "a.szs");
  write_file(dir.path() / "b.szs", "B");
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()});
  expect_stopped_at("a.szs", {}, result, dir.path(), before);
}

TEST(Pairling, AnEmptySourceGetsAnEmptyPartner) {
  scoped_temp_dir dir;
  write_file(dir.path() / "empty.szs", "");
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.out, copy_report({{"empty_d.szs", "empty.szs"}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir.path() / "empty_d.szs"), "");
}

TEST(Pairling, GivesThePartnerTheSourcesPermissions) {
  scoped_temp_dir dir;
  write_file(dir.path() / "a.szs", "A");
  // Read-only is the one permission every system keeps.
  fs::permissions(dir.path() / "a.szs", fs::perms::owner_read | fs::perms::group_read);
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.status, 0);
  const fs::perms source = fs::status(dir.path() / "a.szs").permissions();
  EXPECT_EQ(fs::status(dir.path() / "a_d.szs").permissions(), source);
  EXPECT_EQ(source & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(read_file(dir.path() / "a_d.szs"), "A");
}

TEST(Pairling, KeepsTheHolesOfASparseSource) {
  constexpr std::uint64_t size = std::uint64_t{1} << 30;
  struct row {
    const char* what;
    bool small_file_system;  // smaller than the source: only a copy that keeps holes fits
  };
  for (const row r : {row{"the tests' disk", false}, row{"a 64 MiB file system", true}}) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir dir;
    if (r.small_file_system && !mount_small_file_system(dir.path(), 64 * MiB)) {
      std::cout << "skipped: " << r.what << " (mounting is not allowed here)\n";
      continue;
    }
    // Unmounted however the row ends, before its directory goes.
    const mount_guard mounted{r.small_file_system ? dir.path() : fs::path()};
    const fs::path source = dir.path() / "sparse.szs";
    write_file(source, "start");
    if (!make_sparse(source)) GTEST_SKIP() << "the tests' file system keeps no holes";
    fs::resize_file(source, size);
    write_at(source, size / 2, "middle");
    write_at(source, size - 3, "end");
    // Zeros that are data stay data: only a source with holes gets a partner with holes.
    const fs::path dense = dir.path() / "zeros.szs";
    write_file(dense, std::string(2 * MiB, '\0'));
    const run_result result = run_pairling({dir.path().string()});
    const fs::path partner = dir.path() / "sparse_d.szs";
    EXPECT_EQ(result.out,
              copy_report({{"sparse_d.szs", "sparse.szs"}, {"zeros_d.szs", "zeros.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs::file_size(partner), size);
    EXPECT_LT(allocated_bytes(partner), 1 * MiB);
    EXPECT_TRUE(same_content(source, partner));
    EXPECT_TRUE(same_content(dense, dir.path() / "zeros_d.szs"));
    EXPECT_GE(allocated_bytes(dir.path() / "zeros_d.szs"), allocated_bytes(dense));
  }
}

TEST(Pairling, APartnerUnderOtherLetterCaseIsPresentWhereCaseDoesNotCount) {
  scoped_temp_dir dir;
  // A source that cannot be copied at all shows whether a copy was tried.
  fs::create_directory(dir.path() / "a.szs");
  write_files(dir.path(), {{"A_D.SZS", "present"}});
  if (!fs::exists(dir.path() / "a_d.szs")) {
    GTEST_SKIP() << "the tests' file system tells letter case apart (see the Durability tests)";
  }
  const entries before = describe_directory(dir.path());
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.out, copy_report({}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(describe_directory(dir.path()), before);
}
