#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/linux/call_kinds.h"
#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: calls made at once through io_uring. A call that blocks (on a share, every one) is run
// by one of the kernel's own workers, so one thread of the program keeps many round trips under
// way.

namespace {

constexpr unsigned ring_entries = 256;
// The kernel's workers serve at most 4 blocking calls a CPU at once unless told more.
constexpr unsigned most_workers = 128;

// The run's ring, set up once; ready is false where the system has none, refuses one (a
// sandbox's filter), or lacks a call this file makes.
struct ring {
  io_uring uring{};
  bool ready = false;

  ring() {
    // A source's entry held is opened through /proc.
    if (!can_reach_files_through_proc() || io_uring_queue_init(ring_entries, &uring, 0) != 0) {
      return;
    }
    if (!serves_every_kind(uring)) {
      io_uring_queue_exit(&uring);
      return;
    }
    // Refused or unknown, the kernel's own cap stays: fewer calls at once, the same results.
    unsigned workers[2] = {most_workers, most_workers};
    (void)io_uring_register_iowq_max_workers(&uring, workers);
    ready = true;
  }
  ~ring() {
    // Gone for an interruption's handler too, which may come as the program ends.
    if (ready) io_uring_queue_exit(&uring);
    ready = false;
  }
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;
};

ring& the_ring() {
  static ring run_ring;
  return run_ring;
}

// How long a call waits before its note is said.
constexpr long slow_call_seconds = 2;

// Writes a slow call's note to standard error where it takes one now, else lets it go: the calls
// are under way, interruptions held, and a stalled reader must hold neither the run nor them.
void say_note(const char* note) {
  if (takes_a_line_now(stderr)) (void)std::fputs(note, stderr);
}

// What is left until deadline on CLOCK_MONOTONIC, none where it has passed.
__kernel_timespec time_until(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left =
      (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
  if (left <= 0) return {};
  return {.tv_sec = left / 1'000'000'000, .tv_nsec = left % 1'000'000'000};
}

// The run's ring once set up, for an interruption's handler, which must not set one up.
ring* volatile ring_for_the_handler = nullptr;

// Ends calls once the system stopped taking them from r's ring (prepared: each entry's data in
// order, answered: which were, next: the first call not given), making each once: those the kernel
// never took now, those it took waited for; one whose answer never comes is left to the kernel,
// failed, its descriptor never closed here (it may close it yet). The ring is not used again.
template <typename Answer>
void finish_without_ring(ring& r, std::span<call_at_once> calls,
                         const std::vector<std::uint64_t>& prepared, std::vector<bool>& answered,
                         std::size_t next, std::size_t& under_way, Answer&& answer) {
  r.ready = false;
  // The last entries given that the kernel has not taken: it takes them in order.
  std::vector<bool> taken(calls.size() * 2, true);
  const std::size_t not_taken = std::min<std::size_t>(io_uring_sq_ready(&r.uring), prepared.size());
  for (std::size_t k = prepared.size() - not_taken; k < prepared.size(); ++k) {
    taken[prepared[k]] = false;
  }
  under_way -= not_taken;
  while (under_way > 0) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(&r.uring, &cqe);
    if (waited == -EINTR) continue;
    if (waited < 0) break;
    answer(cqe);
    io_uring_cqe_seen(&r.uring, cqe);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    call_at_once& c = calls[i];
    if (i >= next || !taken[i * 2]) {
      make_call_now(c);
    } else if (!answered[i * 2]) {
      c.result = -EIO;
      c.close_result = -EIO;
    } else if (c.then_close && !taken[i * 2 + 1]) {
      c.close_result = or_error(close(c.fd));
    } else if (c.then_close && !answered[i * 2 + 1]) {
      c.close_result = -EIO;
    }
  }
}

}  // namespace

bool native_can_make_calls_at_once() {
  ring& r = the_ring();
  if (r.ready) ring_for_the_handler = &r;
  return r.ready;
}

void native_make_calls_at_once(std::span<call_at_once> calls) {
  // No calls, no ring: a run on a local disk, which makes none, never sets one up.
  if (calls.empty()) return;
  // An interruption's handler finds the ring as this leaves it, every call answered.
  const interruptions_held held;
  ring& r = the_ring();
  if (!r.ready) {
    for (call_at_once& c : calls) make_call_now(c);
    return;
  }
  // Each call's data (index * 2) and its close's (+ 1); paths made here live as long as this.
  std::vector<std::string> kept(calls.size());
  std::vector<bool> answered(calls.size() * 2, false);
  // Each entry's data, in the order given to the ring.
  std::vector<std::uint64_t> prepared;
  std::size_t next = 0;
  std::size_t under_way = 0;
  const auto answer = [&](const io_uring_cqe* cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    call_at_once& c = calls[data / 2];
    (data % 2 == 0 ? c.result : c.close_result) = cqe->res;
    answered[data] = true;
    --under_way;
  };
  timespec slow{};
  clock_gettime(CLOCK_MONOTONIC, &slow);
  slow.tv_sec += slow_call_seconds;
  bool noted = false;
  while (next < calls.size() || under_way > 0) {
    while (next < calls.size() && io_uring_sq_space_left(&r.uring) >= 2 &&
           under_way + 2 <= ring_entries) {
      call_at_once& c = calls[next];
      io_uring_sqe* sqe = io_uring_get_sqe(&r.uring);
      prepare_call(sqe, c, kept[next]);
      io_uring_sqe_set_data64(sqe, next * 2);
      ++under_way;
      prepared.push_back(next * 2);
      if (c.then_close) {
        // Linked whatever the call answers: a share that cannot flush a file still closes it.
        sqe->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe* closing = io_uring_get_sqe(&r.uring);
        io_uring_prep_close(closing, c.fd);
        io_uring_sqe_set_data64(closing, next * 2 + 1);
        prepared.push_back(next * 2 + 1);
        ++under_way;
      }
      ++next;
    }
    // Until the slow calls' notes are said, the wait ends when they are due.
    __kernel_timespec left = time_until(slow);
    io_uring_cqe* first = nullptr;
    const int submitted =
        io_uring_submit_and_wait_timeout(&r.uring, &first, 1, noted ? nullptr : &left, nullptr);
    if (submitted == -ETIME) {
      // Said once, of the calls given and not answered by then.
      for (std::size_t i = 0; i < next; ++i) {
        if (!answered[i * 2] && calls[i].note_if_slow != nullptr) {
          say_note(calls[i].note_if_slow);
        }
      }
      noted = true;
      continue;
    }
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
      finish_without_ring(r, calls, prepared, answered, next, under_way, answer);
      return;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&r.uring, head, cqe) {
      // A timeout of the wait's own, where the kernel needs one, answers for no call.
      if (io_uring_cqe_get_data64(cqe) < calls.size() * 2) answer(cqe);
      ++seen;
    }
    io_uring_cq_advance(&r.uring, seen);
  }
}

bool native_make_calls_at_once_in_handler(std::span<call_at_once> calls, const timespec& deadline) {
  // Every other use of the ring holds interruptions, so a handler finds it idle; what this asks
  // of it touches its memory and io_uring_enter alone.
  ring* const r = ring_for_the_handler;
  if (r == nullptr || !r->ready) return false;
  std::string unused;  // closes and removals keep no path of their own
  std::size_t next = 0;
  std::size_t under_way = 0;
  for (call_at_once& c : calls) c.result = -ETIME;
  while (next < calls.size() || under_way > 0) {
    while (next < calls.size() && io_uring_sq_space_left(&r->uring) > 1 &&
           under_way < ring_entries) {
      io_uring_sqe* sqe = io_uring_get_sqe(&r->uring);
      prepare_call(sqe, calls[next], unused);
      io_uring_sqe_set_data64(sqe, next);
      ++next;
      ++under_way;
    }
    __kernel_timespec left = time_until(deadline);
    if (left.tv_sec == 0 && left.tv_nsec == 0) return true;
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_submit_and_wait_timeout(&r->uring, &cqe, 1, &left, nullptr);
    // The calls not answered keep their failure.
    if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY) return true;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&r->uring, head, cqe) {
      // A timeout of the wait's own, where the kernel needs one, answers for no call.
      if (io_uring_cqe_get_data64(cqe) < calls.size()) {
        calls[io_uring_cqe_get_data64(cqe)].result = cqe->res;
        --under_way;
      }
      ++seen;
    }
    io_uring_cq_advance(&r->uring, seen);
  }
  return true;
}
