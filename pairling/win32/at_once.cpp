#include "pairling/win32/at_once.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace {

struct shared_work {
  std::size_t count;
  const std::function<void(std::size_t)>& work;
  std::atomic<std::size_t> next{0};
};

void take_work(shared_work& shared) {
  for (std::size_t i = shared.next++; i < shared.count; i = shared.next++) shared.work(i);
}

DWORD WINAPI working_thread(void* shared) {
  take_work(*static_cast<shared_work*>(shared));
  return 0;
}

}  // namespace

void run_at_once(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& work) {
  shared_work shared{count, work};
  std::vector<HANDLE> helpers;
  while (helpers.size() + 1 < std::min(count, threads)) {
    // The program's own stack size: the work calls into the system's libraries, which another
    // program's hooks (an on-access scanner's) may make deeper. It is only reserved.
    const HANDLE helper = CreateThread(nullptr, 0, working_thread, &shared, 0, nullptr);
    if (helper == nullptr) break;
    helpers.push_back(helper);
  }
  take_work(shared);
  // The helpers use shared, which lives here: each is waited for, one by one where the wait for
  // all of them together fails.
  if (!helpers.empty() && WaitForMultipleObjects(static_cast<DWORD>(helpers.size()), helpers.data(),
                                                 TRUE, INFINITE) == WAIT_FAILED) {
    for (const HANDLE helper : helpers) WaitForSingleObject(helper, INFINITE);
  }
  for (const HANDLE helper : helpers) CloseHandle(helper);
}
