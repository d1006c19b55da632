#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/expected_error.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

using file_list = std::vector<std::pair<std::string, std::string>>;  // name, content
using entries = std::map<std::string, std::string>;                  // as describe_directory
using copies = std::vector<std::pair<std::string, std::string>>;     // partner, source

inline constexpr int pairling_failure = -1;

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// Content in which every 4 KiB block differs from the others, so that a copy cut short, shifted
// or with a block missing shows.
inline std::string patterned(std::size_t size, char seed) {
  std::string content(size, seed);
  for (std::size_t block = 0; block * 4 * KiB < size; ++block) {
    const std::string mark = std::to_string(block) + ":";
    const std::size_t at = block * 4 * KiB;
    std::copy_n(mark.begin(), std::min(mark.size(), size - at),
                content.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return content;
}

// "s", the number and the suffix.
inline std::string numbered(int i, std::string_view suffix) {
  std::string name = "s";
  name += std::to_string(i);
  name += suffix;
  return name;
}

inline run_result run_pairling(const std::vector<std::string>& args,
                               const run_options& options = {}) {
  return run_program(PAIRLING_PATH, args, options);
}

inline void write_files(const std::filesystem::path& dir, const file_list& files) {
  for (const auto& [name, content] : files) write_file(dir / from_utf8(name), content);
}

// Whether name is that of a temporary file of pairling's.
inline bool is_temporary_file_name(std::string_view name) {
  return name.starts_with(".pairling-") && name.ends_with(".tmp");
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

// The partners a report names, in its order.
inline std::vector<std::string> reported_partners(const std::string& out) {
  std::vector<std::string> partners;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" has been copied from ");
    if (at != std::string::npos) partners.push_back(line.substr(0, at));
  }
  return partners;
}

// strace, with which the tests stop, interrupt or kill a run at a chosen call.
inline const std::filesystem::path strace_program = "/usr/bin/strace";

// Whether runs can be traced here: wine finds Linux's strace, but cannot trace a Windows program
// with it.
inline bool can_trace() { return is_posix_system() && std::filesystem::exists(strace_program); }

// A new, empty folder d in scratch, for a run to work in, with room beside it for its trace.
inline std::filesystem::path new_folder(const std::filesystem::path& scratch) {
  std::filesystem::path dir = scratch / "d";
  std::filesystem::create_directory(dir);
  return dir;
}

// strace's arguments for a run of pairling in dir that writes the calls named (strace's
// trace=) to trace, with options (an injection, say) before the program.
inline std::vector<std::string> traced_pairling(const std::filesystem::path& trace,
                                                const std::string& calls,
                                                const std::vector<std::string>& options,
                                                const std::filesystem::path& dir) {
  // A flush of the whole file system serves a small batch only while the machine holds little
  // else unwritten, which changes from one run to the next: traced runs flush file by file (the
  // system's refusal of syncfs, which strace injects only into calls it traces), so that a call
  // counted in one run is the same call in the next.
  std::vector<std::string> args = {
      "-f",
      "-o",
      trace.string(),
      "-e",
      "trace=" + calls + (calls == "all" ? "" : ",syncfs,io_uring_setup"),
      "-e",
      "inject=syncfs:error=ENOSYS",
      "-E",
      "ASAN_OPTIONS=detect_leaks=0"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {PAIRLING_PATH, dir.string()});
  return args;
}

// strace's options that refuse io_uring, as a sandbox's filter does: a run on a share, where it
// would make its copies at once, makes them one after another (traced_pairling traces the call).
inline const std::vector<std::string> refusing_io_uring = {"-e",
                                                           "inject=io_uring_setup:error=EPERM"};

// What marks, in strace's trace, the openat that makes a temporary: only a file made is opened
// with permission bits, which strace shows after the flags.
inline constexpr std::string_view temporary_made = ", 0";

// Which of the calls named call in strace's trace is the first whose line holds mark, at or
// after the first line that holds after (from the start where after is empty), counted from 1 as
// strace's when= counts them; 0 where none is.
inline int call_number(const std::filesystem::path& trace, std::string_view call,
                       std::string_view mark, std::string_view after = {}) {
  std::ifstream lines(trace);
  const std::string opening = std::string(call) + "(";
  int calls = 0;
  bool past = after.empty();
  for (std::string line; std::getline(lines, line);) {
    past = past || line.find(after) != std::string::npos;
    if (line.find(opening) == std::string::npos) continue;
    ++calls;
    if (past && line.find(mark) != std::string::npos) return calls;
  }
  return 0;
}

// How many calls named call strace's trace holds.
inline int call_count(const std::filesystem::path& trace, std::string_view call) {
  std::ifstream lines(trace);
  const std::string opening = std::string(call) + "(";
  int calls = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(opening) != std::string::npos) ++calls;
  }
  return calls;
}

// Whether a line of strace's trace holds text: "+++ killed by SIGKILL", say.
inline bool trace_holds(const std::filesystem::path& trace, std::string_view text) {
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A call in strace's trace: its name and its number among the calls of that name, counted from 1
// as strace's when= counts them.
struct traced_call {
  std::string name;  // empty where there is no such call
  int number = 0;
};

// The name of the call a line of strace's trace makes ("PID  name(arguments) = result"); empty
// for a signal, an exit or a resumed call, which are no calls made.
inline std::string call_name_of(const std::string& line) {
  const std::size_t start = line.find_first_not_of("0123456789 ");
  const std::size_t open = line.find('(', start);
  if (start == std::string::npos || open == std::string::npos || line[start] == '-' ||
      line[start] == '+' || line[start] == '<') {
    return {};
  }
  return line.substr(start, open - start);
}

// In a trace of every call, the first call whose line holds mark, at or after the first line that
// holds after (from the start where after is empty), and the call just before it; a line that
// holds unless (where given) is not marked.
inline std::pair<traced_call, traced_call> marked_call(const std::filesystem::path& trace,
                                                       std::string_view mark,
                                                       std::string_view after = {},
                                                       std::string_view unless = {}) {
  std::ifstream lines(trace);
  std::map<std::string, int> counts;
  traced_call last;
  bool past = after.empty();
  for (std::string line; std::getline(lines, line);) {
    past = past || line.find(after) != std::string::npos;
    const std::string name = call_name_of(line);
    if (name.empty()) continue;
    const traced_call call{name, ++counts[name]};
    if (past && line.find(mark) != std::string::npos &&
        (unless.empty() || line.find(unless) == std::string::npos)) {
      return {last, call};
    }
    last = call;
  }
  return {};
}

// The call just before the one marked_call finds: a run stopped after it has not yet made the
// call marked.
inline traced_call call_before(const std::filesystem::path& trace, std::string_view mark,
                               std::string_view after = {}) {
  return marked_call(trace, mark, after).first;
}

// Runs pairling in dir under strace, which kills it as it enters call (so that the call is never
// made), writing the calls of that name to trace. Fails the test where the run was not killed.
inline void kill_as_it_enters(const std::filesystem::path& trace, const traced_call& call,
                              const std::filesystem::path& dir) {
  ASSERT_GT(call.number, 0) << "the run never made that call";
  run_program(strace_program,
              traced_pairling(trace, call.name,
                              {"-e", "inject=" + call.name +
                                         ":signal=SIGKILL:when=" + std::to_string(call.number)},
                              dir));
  EXPECT_TRUE(trace_holds(trace, "+++ killed by SIGKILL")) << call.name << " " << call.number;
}

// Runs pairling in dir under strace, writing the calls named call (and those of also_traced, a
// list such as "pwrite64,read") to trace, stops it right after the moment-th of call, runs
// while_stopped, and lets it go on. Sets stopped to whether the run reached that moment
// (while_stopped runs only then), and returns how the run ended. With a launcher (a program and
// its arguments, which end with pairling and dir's path), pairling runs under it; each process
// counts its own calls. strace_options are strace's, such as refusing_io_uring.
inline run_result run_stopped_after(const std::filesystem::path& trace, const std::string& call,
                                    int moment, const std::filesystem::path& dir,
                                    const std::function<void()>& while_stopped, bool& stopped,
                                    const std::string& also_traced = {},
                                    const std::vector<std::string>& launcher = {},
                                    const std::vector<std::string>& strace_options = {}) {
  // So that the wait reads this run's trace, never an earlier one's.
  std::filesystem::remove(trace);
  std::vector<std::string> options = {
      "-e", "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(moment)};
  options.insert(options.end(), strace_options.begin(), strace_options.end());
  options.insert(options.end(), launcher.begin(), launcher.end());
  program_handle run = start_program(
      strace_program,
      traced_pairling(trace, also_traced.empty() ? call : call + "," + also_traced, options, dir));
  const std::uint64_t pid = wait_for_traced_stop(trace);
  stopped = pid != 0;
  if (stopped) {
    while_stopped();
    let_go_on(pid);
  }
  return finish_program(std::move(run));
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
