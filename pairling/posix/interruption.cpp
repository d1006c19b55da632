#include "pairling/interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <span>

#include "pairling/posix/native.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/watched_temporaries.h"

namespace {

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// As many as a batch holds at most, and the run's folders on a share; each name as long as a
// temporary name can be. A temporary left unwatched would outlive an interruption.
constexpr std::size_t most_watched = most_temporaries + run_folders_at_once;
constexpr std::size_t longest_watched = 63;

struct watched_name {
  volatile std::sig_atomic_t in_use;
  volatile std::sig_atomic_t fd;  // -1 once closed
  int dir_fd;
  bool folder;  // removed once the files are
  char name[longest_watched + 1];
};
watched_name watched[most_watched];

// The interruptions the run handles: not those its caller ignores (as under nohup).
sigset_t handled;

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : interruptions) sigaddset(&set, signal_number);
  return set;
}

// The longest an interruption's handler waits for its removals made at once.
constexpr long longest_removal_ns = 1'000'000'000;

// Makes at once calls of kind for the watched entries that want one (chosen), waiting for their
// answers until deadline; false where calls are not made at once here.
template <typename Chosen>
bool for_watched_at_once(call_kind kind, const timespec& deadline, Chosen&& chosen) {
  static call_at_once calls[most_watched];
  std::size_t count = 0;
  for (const watched_name& entry : watched) {
    if (entry.in_use == 0 || !chosen(entry)) continue;
    calls[count++] = {.kind = kind,
                      .fd = kind == call_kind::close ? static_cast<int>(entry.fd) : entry.dir_fd,
                      .path = entry.name};
  }
  return native_make_calls_at_once_in_handler(std::span(calls, count), deadline);
}

// Where the system makes calls at once (a share's run, whose folders hold its temporaries),
// closes the watched files, then removes them, each step's calls at once, for a second at most:
// on a share each is a round trip, and one after another they took seconds. What is left, the
// run folders too, is left to the next run, which proves it a dead run's (the folder takes their
// removals one after another, at about three round trips each). False where nothing was made so.
bool remove_watched_at_once() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += longest_removal_ns;
  deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
  deadline.tv_nsec %= 1'000'000'000;
  // A ring set up answers the closes, or says there is none to ask.
  return for_watched_at_once(call_kind::close, deadline,
                             [](const watched_name& e) { return !e.folder && e.fd >= 0; }) &&
         for_watched_at_once(call_kind::remove_at, deadline,
                             [](const watched_name& e) { return !e.folder; });
}

// Only async-signal-safe calls here, and the ring's, idle whenever an interruption comes in.
extern "C" void on_interruption(int signal_number) {
  if (!remove_watched_at_once()) {
    for (const watched_name& entry : watched) {
      if (entry.in_use == 0 || entry.folder) continue;
      if (entry.fd >= 0) close(entry.fd);
      unlinkat(entry.dir_fd, entry.name, 0);
    }
    // Emptied by now, but for what is not the run's, which stays with its folder.
    for (const watched_name& entry : watched) {
      if (entry.in_use != 0 && entry.folder) unlinkat(entry.dir_fd, entry.name, AT_REMOVEDIR);
    }
  }
  // The signal is blocked while its handler runs: raised again with its default action, it ends
  // the process once the handler returns, with the status a shell expects for it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  (void)raise(signal_number);  // nothing is left to do if it fails
}

}  // namespace

void handle_interruptions() {
  // A reader gone and a file grown past the size limit fail the write that meets them, which the
  // run reports, rather than end the run unseen.
  // Neither can fail for these valid signals.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&handled);
  struct sigaction action {};
  action.sa_handler = on_interruption;
  // One interruption at a time.
  action.sa_mask = interruption_set();
  for (const int signal_number : interruptions) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;  // as under nohup
    }
    if (sigaction(signal_number, &action, nullptr) == 0) sigaddset(&handled, signal_number);
  }
}

interruptions_held::interruptions_held() : outermost_(true) {
  const sigset_t set = interruption_set();
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &set, &before) == 0) outermost_ = sigismember(&before, SIGINT) == 0;
}

interruptions_held::~interruptions_held() {
  if (!outermost_) return;
  const sigset_t set = interruption_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool interruption_waiting() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return false;
  // One the run's caller ignores waits while held all the same, and then goes unseen.
  for (const int signal_number : interruptions) {
    if (sigismember(&waiting, signal_number) == 1 && sigismember(&handled, signal_number) == 1) {
      return true;
    }
  }
  return false;
}

bool takes_a_line_now(std::FILE* stream) {
  const int fd = fileno(stream);
  if (fd < 0 || fd >= FD_SETSIZE) return true;
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(fd, &writable);
  timeval now{};
  // Ready, or failing: the write tells which. A line is shorter than a pipe's atomic write, and a
  // pipe that shows room has room for one.
  return select(fd + 1, nullptr, &writable, nullptr, &now) != 0;
}

void wait_for_the_reader(std::FILE* stream) {
  if (takes_a_line_now(stream)) return;
  const int fd = fileno(stream);
  fd_set writable;
  sigset_t let_in;
  sigprocmask(SIG_SETMASK, nullptr, &let_in);
  for (const int signal_number : interruptions) sigdelset(&let_in, signal_number);
  do {
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
  } while (pselect(fd + 1, nullptr, &writable, nullptr, nullptr, &let_in) < 0 && errno == EINTR);
}

namespace {

// watch_temporary, of a file or of a folder.
int watch(int dir_fd, int fd, std::string_view name, bool folder) {
  if (name.size() > longest_watched) return -1;
  for (std::size_t i = 0; i < most_watched; ++i) {
    watched_name& entry = watched[i];
    if (entry.in_use != 0) continue;
    entry.dir_fd = dir_fd;
    entry.fd = fd;
    entry.folder = folder;
    std::fill(std::copy(name.begin(), name.end(), entry.name), std::end(entry.name), '\0');
    // The handler must see the whole name before it sees the entry in use.
    std::atomic_signal_fence(std::memory_order_release);
    entry.in_use = 1;
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int watch_temporary(int dir_fd, int fd, std::string_view name) {
  return watch(dir_fd, fd, name, false);
}

int watch_run_folder(int dir_fd, std::string_view name) { return watch(dir_fd, -1, name, true); }

void temporary_closed(int mark) {
  // Before the close: the handler never closes a number the system may have given out again.
  if (mark >= 0) watched[mark].fd = -1;
  std::atomic_signal_fence(std::memory_order_release);
}

void forget_temporary(int mark) {
  if (mark >= 0) watched[mark].in_use = 0;
  std::atomic_signal_fence(std::memory_order_release);
}
