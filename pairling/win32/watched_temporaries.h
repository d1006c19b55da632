#pragma once

#include <windows.h>

// Marks the open temporary file as one to remove if the run is interrupted: it goes when the
// process ends, marked for deletion then unless *marked tells that it is already (*marked changes
// only while interruptions are held, or before the copy's end). Returns the mark for
// forget_temporary. Never waits for an interruption.
int watch_temporary(HANDLE file, const bool* marked);

// Takes back a mark of watch_temporary (nothing for -1). Once interrupted, waits here for good:
// the process ends before a failure could be reported.
void forget_temporary(int mark);

// Once an interruption has canceled the copies, waits here for good, as forget_temporary does.
void stop_if_interrupted();

// The flag that cancels the copy in progress, which an interruption sets.
BOOL* cancel_flag();

// While one lives, a copy is in progress (one may live on each of several threads, and one inside
// another): an interruption cancels them through cancel_flag() and waits for all to stop, so that
// no write goes on, and no temporary is made unmarked, while the process ends.
class copy_in_progress {
 public:
  copy_in_progress();
  ~copy_in_progress();
  copy_in_progress(const copy_in_progress&) = delete;
  copy_in_progress& operator=(const copy_in_progress&) = delete;
};
