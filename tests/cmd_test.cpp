// The programs as Windows users run them: from batch files through the command interpreter, from
// Explorer, on archives with Windows' attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/win32/command_line.h"
#include "common/win32/console_pause.h"
#include "common/win32/long_path.h"
#include "common/win32/wtf8.h"
#include "discprobe/identifier.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// text with each \n made \r\n, as Windows ends lines in files.
std::string with_crlf(const std::string& text) {
  // A \r already in text is passed over unseen, so text must hold bare \n: "a\n" becomes "a\r\n",
  // but "a\r\n" would become "a\r\r\n".
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Runs the batch file text, saved in dir as name, with dir as the working directory.
run_result run_batch(const fs::path& dir, const std::string& name, const std::string& text) {
  write_file(dir / name, with_crlf(text));
  // ComSpec names the interpreter Windows itself uses; where it is unset, the bare name is left
  // for run_program to find.
  const char* interpreter = std::getenv("ComSpec");
  // With /c the interpreter ends after the batch file and hands on its exit status, which the
  // tests read as result.status.
  return run_program(interpreter != nullptr ? interpreter : "cmd.exe",
                     {"/c", (dir / name).string()}, {.working_directory = dir});
}

// The README's fenced block in the language given, the first one, or the one after as many as
// skip.
std::string readme_block(const std::string& language, int skip = 0) {
  // Reads line by line in two states, outside and inside a wanted block. The opening fence must
  // match exactly, so "```bat" with anything after it, even a blank, opens nothing.
  std::ifstream readme(README_PATH);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (!inside && line == "```" + language) {
      inside = true;
    } else if (inside && line.starts_with("```")) {
      // The count falls at each closing fence of a matching block. With skip 1, the first close
      // sees 1, drops its text and leaves 0, and the second close returns its block.
      if (skip-- == 0) return block;
      inside = false;
      block.clear();
    } else if (inside) {
      block += line + "\n";
    }
  }
  // Reached when the README cannot be read, has too few such blocks, or leaves the last one open.
  // The result is then empty or a partial block, so callers look for a known command in it before
  // running it.
  return block;
}

}  // namespace

// Runs the program from a batch file with several endings of its command line. The copies expected
// are the same in every row, so nothing that follows the folder may change which folder is used.
TEST(Cmd, AFolderPassedWithItsTrailingBackslashIsThatFolder) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  // As a batch file dropped into the folder passes it: Windows' parser reads the backslash
  // before the closing quote as escaping it, and keeps the quoted part open to the line's end.
  struct row {
    // cmd expands %~dp0 to the batch file's own folder with a trailing backslash, so "%~dp0"
    // arrives as "...\My Tracks\" and its last two characters look like an escaped quote.
    const char* after_program;
    const char* out_after_report;  // what the line writes after the report, or null when the
                                   // report goes to log.txt
  };
  const row rows[] = {
      {"\"%~dp0\"", ""},
      {"\"%~dp0\" > \"%~dp0log.txt\"", nullptr},
      {"\"%~dp0\" extra words", ""},
      {"\"%~dp0\" & echo done", "done\n"},
      // A path pasted with its quotes, as PowerShell and Python hand it over.
      {"\\\"%~dp0.\\\"", ""},
      {"\"\\\"%~dp0.\\\"\"", ""},
  };
  // Pairs run partner first, then source: a_d.szs is the copy made of a.szs.
  const copies made = {{"a_d.szs", "a.szs"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.after_program);
    // A new folder for each row: a partner left by the row before would change what the next run
    // has to copy.
    scoped_temp_dir scratch;
    // The blank in the name makes the quotes matter; without them the path would fall into two
    // words.
    const fs::path dir = scratch.path() / "My Tracks";
    fs::create_directory(dir);
    write_files(dir, {{"a.szs", "A"}});
    // The interpreter takes a forward slash in a command for the start of an option, so the
    // program's path needs backslashes.
    const fs::path program = fs::path(PAIRLING_PATH).make_preferred();
    // The leading @ keeps cmd from echoing the command line into the output, which is compared
    // whole.
    const run_result result =
        run_batch(dir, "pair.bat", "@\"" + program.string() + "\" " + r.after_program + "\n");
    if (r.out_after_report == nullptr) {
      // cmd handles the redirection itself, so the report must be in the file and nothing of it on
      // the standard output.
      EXPECT_EQ(result.out, "");
      // Redirected, each line ends in \r\n, once.
      EXPECT_EQ(read_file(dir / "log.txt"), with_crlf(copy_report(made)));
    } else {
      EXPECT_EQ(result.out, copy_report(made) + r.out_after_report);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// Checks the splitting alone, on command lines given as text, so it starts no program and runs on
// every system.
TEST(Cmd, ArgumentsAreTakenAsTheUserMeantThem) {
  struct row {
    const char* command_line;  // as GetCommandLineW gives it
    std::vector<std::string> meant;
  };
  // The program's own name, quoted or not, is never among the arguments. Quotes inside a word only
  // protect blanks, so a"b c"d is the one argument "ab cd". After a folder whose closing quote
  // follows a backslash, the words "extra words" are dropped, while after a path wrapped in \" the
  // word "more" stays an argument of its own. A lone \" gives one empty argument, which is not the
  // same as none.
  const row rows[] = {
      {"pairling", {}},
      {"pairling   ", {}},
      {"pairling F:\\tracks", {"F:\\tracks"}},
      {"\"C:\\Program Files\\pairling\\pairling.exe\" F:\\tracks", {"F:\\tracks"}},
      {"C:\\bin\\pairling.exe\tF:\\a   F:\\b", {"F:\\a", "F:\\b"}},
      {"pairling \"F:\\My  Tracks\"", {"F:\\My  Tracks"}},
      {"pairling F:\\a\\\\b\\", {"F:\\a\\\\b\\"}},  // backslashes before no quote are themselves
      {"pairling a\"b c\"d", {"ab cd"}},
      {"pairling \"pist\xc3\xab\"", {"pist\xc3\xab"}},
      // pairling "%~dp0" > log.txt, "%~dp0" extra words, and pairling "F:\"
      {"pairling \"C:\\My Tracks\\\" ", {"C:\\My Tracks\\"}},
      {"pairling \"C:\\My  Tracks\\\" extra words", {"C:\\My  Tracks\\"}},
      {"pairling \"F:\\\"", {"F:\\"}},
      // A path pasted with its quotes: pairling \"F:\My  Tracks\" as PowerShell hands it over,
      // and Python's list2cmdline.
      {"pairling \\\"F:\\My Tracks\\\"", {"F:\\My Tracks"}},
      {"pairling \\\"F:\\My  Tracks\\\"", {"F:\\My  Tracks"}},
      {"pairling \\\"F:\\My \t Tracks\\\"", {"F:\\My \t Tracks"}},
      {"pairling \\\"F:\\My  Tracks\\\"  more", {"F:\\My  Tracks", "more"}},
      {"pairling \\\"F:\\My  Tracks", {"F:\\My  Tracks"}},  // the closing quote lost
      {"pairling \"\\\"F:\\My  Tracks\\\"\"", {"F:\\My  Tracks"}},
      {"pairling \"\\\"F:\\My Tracks\\\\\\\"\"", {"F:\\My Tracks\\"}},
      {"pairling \\\"", {""}},
      {"pairling \\\"\\\"", {""}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(arguments_as_meant(r.command_line), r.meant) << r.command_line;
  }
}

TEST(Cmd, APathPastedWithItsQuotesKeepsItsBlanks) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  // Both folders exist: words joined by one blank would name the second.
  scoped_temp_dir scratch;
  fs::create_directory(scratch.path() / "My  Tracks");
  fs::create_directory(scratch.path() / "My Tracks");
  write_files(scratch.path() / "My  Tracks", {{"a.szs", "A"}});
  write_files(scratch.path() / "My Tracks", {{"b.szs", "B"}});
  // Taken before the run, to show afterwards that the folder with one blank was left alone; a run
  // that joined the words wrongly would add b_d.szs there.
  const entries one_blank = describe_directory(scratch.path() / "My Tracks");
  const fs::path program = fs::path(PAIRLING_PATH).make_preferred();
  const run_result result = run_batch(scratch.path(), "pair.bat",
                                      "@\"" + program.string() + "\" \\\"%~dp0My  Tracks\\\"\n");
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(scratch.path() / "My  Tracks" / "a_d.szs"), "A");
  EXPECT_EQ(describe_directory(scratch.path() / "My Tracks"), one_blank);
}

// long_path_form_of is given its system call as a parameter, so a table can stand in for Windows
// and the test runs anywhere.
TEST(WindowsPaths, APathInTheLongFormIsTakenAsGivenAndOthersAreMadeAbsolute) {
  // What GetFullPathNameW gives for each path, in a working directory C:\work: a last name's
  // trailing dots and blanks dropped, also from a path in the \\?\ form, and con.szs a device.
  const std::map<std::wstring, std::wstring> system = {
      {L"\\\\?\\F:\\tracks.", L"\\\\?\\F:\\tracks"},
      {L"\\\\?\\F:\\tracks ", L"\\\\?\\F:\\tracks"},
      {L"\\\\?\\UNC\\server\\share\\tracks.", L"\\\\?\\UNC\\server\\share\\tracks"},
      {L"F:\\tracks.", L"F:\\tracks"},
      {L"tracks", L"C:\\work\\tracks"},
      {L"\\\\server\\share\\tracks", L"\\\\server\\share\\tracks"},
      {L"\\\\.\\CdRom0", L"\\\\.\\CdRom0"},
      {L"C:\\work\\con.szs", L"\\\\.\\con"},
      {L"C:\\work\\", L"C:\\work\\"},
      {L"con.szs", L"\\\\.\\con"},
      {L".", L"C:\\work"},
  };
  const auto full_path = [&](const std::wstring& path) {
    const auto found = system.find(path);
    return found == system.end() ? std::wstring() : found->second;
  };
  struct row {
    std::wstring given;
    std::wstring opened;
  };
  const row rows[] = {
      {L"\\\\?\\F:\\tracks.", L"\\\\?\\F:\\tracks."},
      {L"\\\\?\\F:\\tracks ", L"\\\\?\\F:\\tracks "},
      {L"\\\\?\\UNC\\server\\share\\tracks.", L"\\\\?\\UNC\\server\\share\\tracks."},
      {L"F:\\tracks.", L"\\\\?\\F:\\tracks"},
      {L"tracks", L"\\\\?\\C:\\work\\tracks"},
      {L"\\\\server\\share\\tracks", L"\\\\?\\UNC\\server\\share\\tracks"},
      {L"\\\\.\\CdRom0", L"\\\\.\\CdRom0"},
      {L"C:\\work\\con.szs", L"\\\\?\\C:\\work\\con.szs"},
      {L"con.szs", L"\\\\?\\C:\\work\\con.szs"},
      {L"", L""},
      {L"Q:\\unresolved", L""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(long_path_form_of(r.given, full_path), r.opened) << r.given;
  }
}

TEST(WindowsNames, EveryNameComesBackAsItWas) {
  struct row {
    const char* what;
    std::u16string units;
    std::string text;
  };
  // A proper pair becomes one sequence of four bytes, but a lone surrogate is written as three
  // bytes like any other unit: d83c is 1101 100000 111100 in bits, giving ed a0 bc. The pair the
  // wrong way round therefore takes six bytes. The literals before "b.szs" are split because b is
  // a hexadecimal digit and would be read into the escape.
  const row rows[] = {
      {"plain", u"a.szs", "a.szs"},
      {"outside the ANSI code page", u"pist\u00eb \u30c8\u30e9.szs",
       "pist\xc3\xab \xe3\x83\x88\xe3\x83\xa9.szs"},
      {"a pair", u"\U0001f3b5.szs", "\xf0\x9f\x8e\xb5.szs"},
      {"a lone high surrogate", u"a\xd83c.szs", "a\xed\xa0\xbc.szs"},
      {"a lone low surrogate",
       u"\xdfb5"
       u"b.szs",
       "\xed\xbe\xb5"
       "b.szs"},
      {"a pair the wrong way round", u"\xdfb5\xd83c", "\xed\xbe\xb5\xed\xa0\xbc"},
      {"a high surrogate at the end", u"a\xd83c", "a\xed\xa0\xbc"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Both directions are checked, since a name read from a folder must lead back to the same file
    // when it is opened.
    EXPECT_EQ(wtf8_from_utf16(r.units), r.text);
    EXPECT_EQ(utf16_from_wtf8(r.text), r.units);
  }
  // Bytes that belong to no sequence (never from a name) each become a replacement character.
  EXPECT_EQ(utf16_from_wtf8("a\xff\xc3"), u"a\ufffd\ufffd");
}

// Runs the README's first batch example exactly as printed, so an edit there that breaks it fails
// here.
TEST(Cmd, TheReadmeExampleTellsEachEdition) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  const std::string example = readme_block("bat");
  // Stops the test if the blocks were reordered or the README was not found; otherwise an
  // unrelated script would run.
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
  // cmd treats the two extensions differently: a successful set clears ERRORLEVEL in a .cmd file
  // but leaves it alone in a .bat file. An example that tests the status after a set could work in
  // one and fail in the other.
  for (const char* extension : {".bat", ".cmd"}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(extension) + " " + r.image);
      scoped_temp_dir dir;
      // The six characters are the whole image, so the example is judged on the identifier alone.
      write_file(dir.path() / "game.iso", r.image);
      // The folder goes in front of PATH, so the example's bare discprobe.exe finds the program
      // just built and not an installed one.
      std::string script = "@echo off\nset PATH=" + discprobe_folder + ";%PATH%\n";
      script += example;
      // Shows the variable the example leaves behind. For RMCK01 no such line is expected, so the
      // example must end the batch file itself before reaching this one.
      script += "echo region=%region%\n";
      const run_result result = run_batch(dir.path(), std::string("probe") + extension, script);
      EXPECT_EQ(result.out, r.out);
    }
  }
}

TEST(Cmd, TheReadmeExampleReadsTheReportAndItsStatus) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  // Skips one block: this is the README's second batch example.
  const std::string example = readme_block("bat", 1);
  ASSERT_NE(example.find("pairling.exe"), std::string::npos);
  const std::string pairling_folder =
      fs::path(PAIRLING_PATH).parent_path().make_preferred().string();
  scoped_temp_dir dir;
  fs::create_directory(dir.path() / "tracks");
  // The letter outside ASCII must come through the example's handling of the report with its UTF-8
  // bytes intact.
  write_files(dir.path() / "tracks", {{"pist\xc3\xab.szs", "A"}});
  const std::string script = "@echo off\nset PATH=" + pairling_folder + ";%PATH%\n" + example;
  const run_result made = run_batch(dir.path(), "pair.bat", script);
  EXPECT_EQ(made.out,
            "made: pist\xc3\xab_d.szs has been copied from pist\xc3\xab.szs\n"
            "made: 1 szs files have been copied.\n");
  EXPECT_EQ(made.status, 0);
  // With its folder gone the program fails. The example must then print the program's status, -1,
  // and end with a status of its own, 1.
  fs::remove_all(dir.path() / "tracks");
  const run_result failed = run_batch(dir.path(), "pair.bat", script);
  EXPECT_EQ(failed.out, "pairling failed: -1\n");
  EXPECT_EQ(failed.status, 1);
}

TEST(Windows, ReadOnlyAndHiddenArchivesGetPartnersWithTheirAttributes) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  if (!read_only_files_refuse_writes()) {
    GTEST_SKIP() << "needs an ordinary user: this one may write read-only files";
  }
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}, {"b.szs", "B"}, {"c.szs", "C"}});
  // One read-only file, one hidden and one plain: c.szs shows that a partner gets neither
  // attribute unless its source has it.
  make_read_only(dir.path() / "a.szs");
  make_hidden(dir.path() / "b.szs");
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.out,
            copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"c_d.szs", "c.szs"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const fs::path source = dir.path() / (std::string(name) + ".szs");
    const fs::path partner = dir.path() / (std::string(name) + "_d.szs");
    EXPECT_EQ(read_file(partner), read_file(source));
    EXPECT_EQ(is_read_only(partner), is_read_only(source));
    EXPECT_EQ(is_hidden(partner), is_hidden(source));
  }
  // Nothing of the run's own stays, hidden or not.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
  // Windows refuses to delete read-only files, so the source and its partner are made writable
  // again for the scratch folder's clean-up.
  for (const char* name : {"a.szs", "a_d.szs"}) {
    fs::permissions(dir.path() / name, fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST(Windows, AnArchiveWhoseNameHasALoneSurrogateGetsItsPartner) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  // Legal on NTFS; converted with a replacement character, the name was never found again.
  scoped_temp_dir dir;
  const std::wstring stem = L"a\xd83c";
  std::error_code ec;
  // The unnamed stream closes at the end of this statement, so the file is complete before it is
  // looked for.
  std::ofstream(dir.path() / (stem + L".szs"), std::ios::binary) << "A";
  // Some systems accept the name but store a replacement character in its place, so the test goes
  // on only if the exact name exists and the replaced one does not.
  if (!fs::exists(dir.path() / (stem + L".szs"), ec) ||
      fs::exists(dir.path() / L"a\ufffd.szs", ec)) {
    GTEST_SKIP() << "this file system keeps no such name (wine cannot)";
  }
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir.path() / (stem + L"_d.szs")), "A");
}

TEST(Windows, AFolderNamedInTheLongFormIsThatVeryFolder) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  // "tracks." can be made and named only through the \\?\ form; any other names "tracks".
  scoped_temp_dir scratch;
  const std::string literal = "\\\\?\\" + scratch.path().string() + "\\tracks.";
  const fs::path plain = scratch.path() / "tracks";
  std::error_code ec;
  // Must come before the plain folder is made: if "tracks" exists right after this call, the
  // system dropped the dot, and the check below can tell only while nothing else has made it.
  fs::create_directory(literal, ec);
  if (!fs::is_directory(literal, ec) || fs::exists(plain, ec)) {
    GTEST_SKIP() << "this file system keeps no name with a trailing dot";
  }
  fs::create_directory(plain);
  write_file(fs::path(literal) / "a.szs", "A");
  write_file(plain / "b.szs", "B");
  // Compared again after the run: had the dot been lost on the way, b_d.szs would appear here and
  // a_d.szs would be missing from the other folder.
  const entries plain_before = describe_directory(plain);
  const run_result result = run_pairling({literal});
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(fs::path(literal) / "a_d.szs"), "A");
  EXPECT_EQ(describe_directory(plain), plain_before);
  // Removed the same way, name by name: the scratch folder's own clean-up would reach "tracks".
  for (const char* name : {"a.szs", "a_d.szs"}) fs::remove(fs::path(literal) / name, ec);
  // remove takes only an empty folder, so the files had to go first. Errors go to ec, so a failed
  // clean-up does not fail the test.
  fs::remove(literal, ec);
}

// Both programs carry the same product name and the version of this build; the description may
// differ between them and only has to be there.
TEST(Windows, BothProgramsCarryTheirVersionInformation) {
  if (is_posix_system()) GTEST_SKIP() << "Windows only";
  for (const char* program : {PAIRLING_PATH, DISCPROBE_PATH}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(program_version_field(program, "ProductName"), "pairling");
    EXPECT_EQ(program_version_field(program, "ProductVersion"), PAIRLING_VERSION);
    EXPECT_EQ(program_version_field(program, "FileVersion"), PAIRLING_VERSION);
    EXPECT_FALSE(program_version_field(program, "FileDescription").empty());
    EXPECT_NE(program_version_field(program, "LegalCopyright").find("pairling authors"),
              std::string::npos);
  }
}

TEST(Windows, OnlyAConsoleOfItsOwnThatTheShellStartedWaitsForAKey) {
  struct row {
    const char* what;
    console_state console;
    bool waits;
  };
  // The values are, in order: started by the shell, processes on the console, window visible,
  // window minimized, input from the console, output to the console. Only the first row waits. The
  // three rows after it with the user's own window differ from it first of all in not coming from
  // the shell, so a script or scheduled task never hangs on a key. Most Explorer rows below change
  // a single value of the first, and that alone must be enough to stop the wait.
  const row rows[] = {
      {"started from Explorer: a double click, a folder dropped, Send to",
       {true, 1, true, false, true, true},
       true},
      {"run from cmd or a batch file", {false, 2, true, false, true, true}, false},
      {"start, from cmd: a console of its own", {false, 1, true, false, true, true}, false},
      {"Task Scheduler, with the user logged on", {false, 1, true, false, true, true}, false},
      {"a program with windows of its own, not redirecting",
       {false, 1, true, false, true, true},
       false},
      {"a service", {false, 0, false, false, false, false}, false},
      {"from Explorer, sharing the console", {true, 2, true, false, true, true}, false},
      {"from Explorer, a hidden window", {true, 1, false, false, true, true}, false},
      {"from Explorer, a shortcut set to run minimized", {true, 1, true, true, true, true}, false},
      {"from Explorer, output redirected", {true, 1, true, false, true, false}, false},
      {"from Explorer, input redirected", {true, 1, true, false, false, true}, false},
      {"from Explorer, no console at all", {true, 0, false, false, false, false}, false},
  };
  for (const row& r : rows) EXPECT_EQ(waits_for_a_key(r.console), r.waits) << r.what;
}

TEST(Windows, TheDesktopShellIsKnownByItsFileName) {
  struct row {
    const char* image;
    bool shell;
  };
  // The whole file name is compared, ignoring case: a missing extension, a doubled one or a longer
  // name that merely ends in explorer.exe does not count, nor does an empty name.
  const row rows[] = {
      {"explorer.exe", true},
      {"EXPLORER.EXE", true},
      {"Explorer.exe", true},
      {"cmd.exe", false},
      {"svchost.exe", false},
      {"taskhostw.exe", false},
      {"pythonw.exe", false},
      {"explorer", false},
      {"explorer.exe.exe", false},
      {"myexplorer.exe", false},
      {"", false},
  };
  for (const row& r : rows) EXPECT_EQ(is_desktop_shell(r.image), r.shell) << r.image;
}
