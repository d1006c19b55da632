#include "pairling/interruption.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>

#include "pairling/win32/file_handle.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

// The console's handler runs on a thread of its own: the lock keeps it from removing files while
// the main thread names a partner, and keeps the main thread still once it has begun.
std::recursive_mutex& watch_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Each watched temporary's handle, and whether it is marked for deletion now.
struct watched_file {
  HANDLE file;
  const bool* marked;
};

std::map<int, watched_file>& watched() {
  static std::map<int, watched_file> files;
  return files;
}

// Keeps watched() whole. A copy made beside the run's thread marks its temporary while the handler
// waits for the copies to stop: it must not wait for the handler in turn.
std::mutex& watched_lock() {
  static std::mutex lock;
  return lock;
}

BOOL cancel = FALSE;

// Set by the console's handler before it waits for the lock.
std::atomic<bool> asked{false};

// The copies in progress, on any thread, and what tells the console's handler that none is. A
// lock and a condition of the process's own: an event asks wine's server at every copy's start
// and end.
SRWLOCK copies_lock = SRWLOCK_INIT;
CONDITION_VARIABLE no_copy_in_progress = CONDITION_VARIABLE_INIT;
int copies = 0;

// Waits until no copy is in progress, for at most milliseconds.
void wait_for_no_copy(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  AcquireSRWLockExclusive(&copies_lock);
  for (ULONGLONG now = GetTickCount64(); copies > 0 && now < end; now = GetTickCount64()) {
    SleepConditionVariableSRW(&no_copy_in_progress, &copies_lock, static_cast<DWORD>(end - now), 0);
  }
  ReleaseSRWLockExclusive(&copies_lock);
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  asked = true;
  // Never released: the process ends here, and the main thread stops at its next mark, before it
  // can report the canceled copy as a failure.
  watch_lock().lock();
  // The copy in progress is canceled first. Windows gives a handler a few seconds after the
  // console closes, so the wait is bounded.
  cancel = TRUE;
  wait_for_no_copy(3000);
  // Each temporary goes as the process ends and its handle closes (most were marked so as they
  // were made).
  const std::lock_guard<std::mutex> marks(watched_lock());
  // One already marked is not asked again: on a share each mark waits a round trip.
  for (const auto& [mark, watch] : watched()) {
    if (!*watch.marked) mark_for_deletion(watch.file, true);
  }
  // Ended here with Windows' status for an interrupted program, as Windows' own handler ends it
  // (wine's ends a Ctrl-C with 0). Nothing the process holds is run or flushed on the way out:
  // the main thread may be stopped anywhere, and every line reported was flushed as it was
  // written.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void handle_interruptions() { SetConsoleCtrlHandler(on_console_event, TRUE); }

interruptions_held::interruptions_held() : outermost_(true) { watch_lock().lock(); }

interruptions_held::~interruptions_held() { watch_lock().unlock(); }

bool interruption_waiting() { return asked; }

bool takes_a_line_now(std::FILE* /*stream*/) { return true; }

void wait_for_the_reader(std::FILE* /*stream*/) {
  // The console's handler waits while a line is written. A reader that stalls is seldom left
  // behind on a console: Ctrl-C and Ctrl-Break reach it too, and a reader they end fails the
  // write.
}

int watch_temporary(HANDLE file, const bool* marked) {
  static int next_mark = 0;
  const std::lock_guard<std::mutex> held(watched_lock());
  watched()[next_mark] = {file, marked};
  return next_mark++;
}

BOOL* cancel_flag() { return &cancel; }

copy_in_progress::copy_in_progress() {
  AcquireSRWLockExclusive(&copies_lock);
  ++copies;
  ReleaseSRWLockExclusive(&copies_lock);
}

copy_in_progress::~copy_in_progress() {
  AcquireSRWLockExclusive(&copies_lock);
  const bool last = --copies == 0;
  ReleaseSRWLockExclusive(&copies_lock);
  if (last) WakeAllConditionVariable(&no_copy_in_progress);
}

void forget_temporary(int mark) {
  const std::lock_guard<std::recursive_mutex> held(watch_lock());
  const std::lock_guard<std::mutex> marks(watched_lock());
  watched().erase(mark);
}

void stop_if_interrupted() {
  // The handler holds the lock from before it cancels until the process ends.
  if (cancel) watch_lock().lock();
}
