#include "pairling/interruption_win32.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "pairling/interruption.h"

namespace {

// The console's handler runs on a thread of its own: the lock keeps it from removing files while
// the main thread names a partner, and keeps the main thread still once it has begun.
std::recursive_mutex& watch_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::map<int, std::wstring>& watched() {
  static std::map<int, std::wstring> paths;
  return paths;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // Never released: the process ends once the default handler runs.
  watch_lock().lock();
  for (const auto& [mark, path] : watched()) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
  return FALSE;
}

}  // namespace

void handle_interruptions() { SetConsoleCtrlHandler(on_console_event, TRUE); }

interruptions_held::interruptions_held() { watch_lock().lock(); }

interruptions_held::~interruptions_held() { watch_lock().unlock(); }

int watch_temporary(const std::wstring& path) {
  static int next_mark = 0;
  const std::lock_guard<std::recursive_mutex> held(watch_lock());
  watched()[next_mark] = path;
  return next_mark++;
}

void forget_temporary(int mark) {
  const std::lock_guard<std::recursive_mutex> held(watch_lock());
  watched().erase(mark);
}
