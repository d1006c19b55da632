#pragma once

#include <time.h>

#include <cerrno>

// How a POSIX program opens a file another program may hold a lease on (a file server does for
// the files its clients hold open): without waiting (O_NONBLOCK), which fails at once with
// EWOULDBLOCK while the system asks the holder to let go, where a plain open would wait the
// system's break time (45 s on Linux) without a word.

// Calls try_once, which returns whether it succeeded (with errno set where not), and again a few
// times over about a second while it fails with EWOULDBLOCK. Returns whether it succeeded at last.
template <typename Try>
bool again_past_a_lease(Try try_once) {
  constexpr int tries = 10;
  constexpr timespec pause{0, 100'000'000};
  for (int i = 1;; ++i) {
    if (try_once()) return true;
    if (errno != EWOULDBLOCK || i == tries) return false;
    nanosleep(&pause, nullptr);
  }
}
