#pragma once

#include <windows.h>

// Marks the open temporary file as one to remove if the run is interrupted: it goes when the
// process ends. Returns the mark for forget_temporary.
int watch_temporary(HANDLE file);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);

// The flag that cancels the copy in progress, which an interruption sets.
BOOL* cancel_flag();

// While one lives, a copy is in progress: an interruption cancels it through cancel_flag() and
// waits for it to stop, so that no write goes on while the process ends.
class copy_in_progress {
 public:
  copy_in_progress();
  ~copy_in_progress();
  copy_in_progress(const copy_in_progress&) = delete;
  copy_in_progress& operator=(const copy_in_progress&) = delete;
};
