#pragma once

#include <windows.h>

#include <string>

// Marks the temporary file at path as one to remove if the run is interrupted. Returns the mark
// for forget_temporary.
int watch_temporary(const std::wstring& path);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);

// The flag that cancels the copy in progress (CopyFileExW's), which an interruption sets.
BOOL* cancel_flag();

// While one lives, a copy is in progress: an interruption cancels it through cancel_flag() and
// waits for it to stop, so that the partial file it was writing can be removed.
class copy_in_progress {
 public:
  copy_in_progress();
  ~copy_in_progress();
  copy_in_progress(const copy_in_progress&) = delete;
  copy_in_progress& operator=(const copy_in_progress&) = delete;
};
