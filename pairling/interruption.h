#pragma once

#include <cstdio>

// Interrupted runs: on SIGINT, SIGTERM or SIGHUP (on Windows, Ctrl-C, Ctrl-Break or the console
// closing) the temporary files of the copies in progress are removed, and the process then ends as
// the interruption asks. Each system's file marks its temporary files for this.

// Starts handling interruptions. An interruption that the caller of the run ignores stays ignored.
// A closed reader of the report, or a file size limit, fails a write instead of ending the run.
void handle_interruptions();

// While one lives, an interruption waits, so that a partner is never named without its line
// reported. One may live inside another.
class interruptions_held {
 public:
  interruptions_held();
  ~interruptions_held();
  interruptions_held(const interruptions_held&) = delete;
  interruptions_held& operator=(const interruptions_held&) = delete;

 private:
  bool outermost_;
};

// Whether an interruption came while they are held, and waits to be let in: a step of many calls
// (naming a batch, on a share three round trips a name) stops at the next call it has not begun.
bool interruption_waiting();

// Whether stream can take a line now without waiting for its reader (or fails at once, which the
// write tells).
bool takes_a_line_now(std::FILE* stream);

// Waits, while interruptions are held, until stream can take a line without waiting for its
// reader. An interruption that comes meanwhile is let in, and ends the run: a reader that stalls
// never keeps one waiting.
void wait_for_the_reader(std::FILE* stream);
