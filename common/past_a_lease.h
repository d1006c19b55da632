#pragma once

#include <time.h>

#include <algorithm>
#include <cerrno>

// How a POSIX program opens a file another program may hold a lease on (a file server does for
// the files its clients hold open): without waiting (O_NONBLOCK), which fails at once with
// EWOULDBLOCK while the system asks the holder to let go, where a plain open would wait the
// system's break time (45 s on Linux) without a word.

// What a program may still wait for other programs' leases, in all, however many of its files
// are held: one wait serves a whole run.
struct lease_wait {
  long long left_ns;
};

// Calls try_once, which returns whether it succeeded (with errno set where not), and again while
// it fails with EWOULDBLOCK and wait has time left, which the pauses between spend: 10 ms at
// first, each twice the one before up to 100 ms, so that a holder that lets go at once costs
// little. Calls waiting once, before the first pause. Returns whether it succeeded at last.
template <typename Try, typename Waiting>
bool again_past_a_lease(lease_wait& wait, Try try_once, Waiting waiting) {
  constexpr long first_pause_ns = 10'000'000;
  constexpr long longest_pause_ns = 100'000'000;
  long pause_ns = first_pause_ns;
  for (bool first = true;; first = false) {
    if (try_once()) return true;
    if (errno != EWOULDBLOCK || wait.left_ns <= 0) return false;
    if (first) waiting();
    const long pause = static_cast<long>(std::min<long long>(pause_ns, wait.left_ns));
    const timespec length{0, pause};
    nanosleep(&length, nullptr);
    wait.left_ns -= pause;
    pause_ns = std::min(2 * pause_ns, longest_pause_ns);
  }
}
