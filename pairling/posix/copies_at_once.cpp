#include "pairling/posix/copies_at_once.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pairling/interruption.h"
#include "pairling/posix/native.h"
#include "pairling/posix/permissions.h"
#include "pairling/posix/refusals.h"
#include "pairling/posix/source.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/watched_temporaries.h"

namespace {

// The most copies under way at once, and the largest source copied so: a larger one is paced by
// its bytes, not by round trips, and goes the plain way.
constexpr std::size_t most_at_once = 64;
constexpr off_t most_bytes_at_once = off_t{256} * 1024;

// One copy as its stages go.
struct copy_under_way {
  unique_fd held;  // the source's entry, opened as nothing
  struct stat seen {};
  unique_fd in;
  struct stat info {};
  mode_t kept = 0;
  std::unique_ptr<temporary> out;
  struct stat created {};
  bool created_known = false;
  std::vector<char> data;
  char past_end = 0;
};

// Why the copies stopped short of the ones tried: the source at end goes the plain way, passes
// the room given, or failed.
enum class cut { none, plain, too_large, failed };

struct under_way {
  std::vector<copy_under_way> copies;
  std::size_t end = 0;  // the copies before it go on
  cut why = cut::none;

  void stop(std::size_t i, cut reason) {
    if (i >= end) return;
    end = i;
    why = reason;
  }
};

// Makes calls at once; an interruption waits for them, so that none is under way when the
// run's temporaries are removed.
void make_calls(std::vector<call_at_once>& calls) {
  const interruptions_held held;
  native_make_calls_at_once(calls);
}

// Makes what a read or write at once left of length bytes, one call(at) after another, each
// returning the bytes it moved at offset at. A read that ends early is a source that changed.
template <typename F>
bool finish(std::size_t length, long done, F&& call) {
  for (auto at = static_cast<std::size_t>(std::max(done, 0L)); at < length;) {
    const ssize_t n = call(at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Holds each source's entry, then opens those that are regular files as open_source does,
// within room together (the first whatever its size where it is the first of its batch).
void open_sources(int dir_fd, std::span<const std::string> sources, std::uint64_t room,
                  bool first_of_batch, std::optional<dev_t> plain_device, under_way& w) {
  std::vector<call_at_once> holds;
  for (std::size_t i = 0; i < w.end; ++i) {
    holds.push_back({.kind = call_kind::hold_entry, .fd = dir_fd, .path = sources[i].c_str()});
  }
  make_calls(holds);
  for (std::size_t i = 0; i < holds.size(); ++i) {
    if (holds[i].result >= 0) w.copies[i].held = unique_fd(static_cast<int>(holds[i].result));
  }
  // A link, anything but a regular file, or an entry that cannot be met goes the plain way,
  // which judges it, or says what is wrong.
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    if (!c.held || fstat(c.held.get(), &c.seen) != 0 || !S_ISREG(c.seen.st_mode)) {
      w.stop(i, cut::plain);
    }
  }
  std::vector<call_at_once> opens;
  for (std::size_t i = 0; i < w.end; ++i) {
    opens.push_back({.kind = call_kind::open_held,
                     .fd = w.copies[i].held.get(),
                     .flags = O_RDONLY | O_NONBLOCK | O_NOCTTY});
  }
  make_calls(opens);
  for (std::size_t i = 0; i < opens.size(); ++i) {
    if (opens[i].result >= 0) w.copies[i].in = unique_fd(static_cast<int>(opens[i].result));
  }
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    if (!c.in || !opened_as_seen(c.in.get(), c.seen, c.info, plain_device) ||
        c.info.st_size > most_bytes_at_once) {
      w.stop(i, cut::plain);
      break;
    }
    bytes += static_cast<std::uint64_t>(c.info.st_size);
    if (bytes > room && (i > 0 || !first_of_batch)) w.stop(i, cut::too_large);
  }
}

// Makes each copy's temporary, the copies spread over folders.
void make_temporaries(int dir_fd, std::span<const run_folder> folders, under_way& w) {
  std::vector<std::string> names;
  std::vector<call_at_once> creations;
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    c.kept = bits_kept_from(c.in.get(), c.info);
    names.push_back(fresh_temporary_name());
    if (names.back().empty()) {
      w.stop(i, cut::failed);
      break;
    }
  }
  for (std::size_t i = 0; i < w.end; ++i) {
    creations.push_back({.kind = call_kind::open_at,
                         .fd = folders[i % folders.size()].fd.get(),
                         .path = names[i].c_str(),
                         .flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                         .mode = creation_mode(w.copies[i].kept)});
  }
  {
    // Made and marked for an interruption in one step, so that an interruption cannot leave one.
    const interruptions_held held;
    native_make_calls_at_once(creations);
    for (std::size_t i = 0; i < creations.size(); ++i) {
      if (creations[i].result < 0) continue;
      w.copies[i].out = std::make_unique<temporary>(
          creations[i].fd, static_cast<int>(creations[i].result), std::move(names[i]), dir_fd);
    }
  }
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    if (!c.out) {
      w.stop(i, cut::failed);
      break;
    }
    // Looked at before it is written to: the client answers from what the creation told it.
    c.created_known = fstat(c.out->fd.get(), &c.created) == 0;
    c.out->size = static_cast<std::uint64_t>(c.info.st_size);
  }
}

// Copies each source's size bytes (its size when looked at), fails where it holds more, and gives
// each copy the bits it may have.
void copy_data_at_once(under_way& w) {
  std::vector<call_at_once> reads;
  std::vector<std::size_t> whose;
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    const auto size = static_cast<std::size_t>(c.info.st_size);
    c.data.resize(size);
    if (size > 0) {
      reads.push_back(
          {.kind = call_kind::read_at, .fd = c.in.get(), .buffer = c.data.data(), .length = size});
      whose.push_back(i);
    }
    // One read at the end must find nothing: more is a source written to since it was looked at.
    reads.push_back({.kind = call_kind::read_at,
                     .fd = c.in.get(),
                     .buffer = &c.past_end,
                     .length = 1,
                     .offset = c.info.st_size});
    whose.push_back(i);
  }
  make_calls(reads);
  for (std::size_t k = 0; k < reads.size(); ++k) {
    copy_under_way& c = w.copies[whose[k]];
    const bool past_end = reads[k].buffer == &c.past_end;
    if (past_end ? reads[k].result != 0
                 : !finish(c.data.size(), reads[k].result, [&](std::size_t at) {
                     return pread(c.in.get(), c.data.data() + at, c.data.size() - at,
                                  static_cast<off_t>(at));
                   })) {
      w.stop(whose[k], cut::failed);
    }
  }
  std::vector<call_at_once> writes;
  whose.clear();
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    if (c.data.empty()) continue;
    writes.push_back({.kind = call_kind::write_at,
                      .fd = c.out->fd.get(),
                      .buffer = c.data.data(),
                      .length = c.data.size()});
    whose.push_back(i);
  }
  make_calls(writes);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    copy_under_way& c = w.copies[whose[k]];
    if (!finish(c.data.size(), writes[k].result, [&](std::size_t at) {
          return pwrite(c.out->fd.get(), c.data.data() + at, c.data.size() - at,
                        static_cast<off_t>(at));
        })) {
      w.stop(whose[k], cut::failed);
    }
  }
  for (std::size_t i = 0; i < w.end; ++i) {
    copy_under_way& c = w.copies[i];
    c.out->written = c.data.size();
    if (!unchanged_since(c.in.get(), c.info) ||
        !grant_no_more(c.out->fd.get(), c.info, c.kept, c.created_known ? &c.created : nullptr)) {
      w.stop(i, cut::failed);
      break;
    }
  }
}

// Puts each copy's data on stable storage and closes it, and closes every source.
void flush_and_close(under_way& w) {
  std::vector<call_at_once> calls;
  std::vector<std::size_t> whose;
  {
    // Marked closed before its close is under way, and the number let go once it is.
    const interruptions_held held;
    for (std::size_t i = 0; i < w.end; ++i) {
      temporary& out = *w.copies[i].out;
      out.held = unique_fd(native_hold_file(out.fd.get()));
      temporary_closed(out.mark);
      calls.push_back({.kind = call_kind::flush, .fd = out.fd.get(), .then_close = true});
      whose.push_back(i);
    }
    for (copy_under_way& c : w.copies) {
      if (c.in) calls.push_back({.kind = call_kind::close, .fd = c.in.release()});
    }
    native_make_calls_at_once(calls);
    for (std::size_t k = 0; k < whose.size(); ++k) {
      // A close never made leaves the file open, for its destructor to close.
      if (calls[k].close_result != -ECANCELED) w.copies[whose[k]].out->fd.release();
    }
  }
  for (std::size_t k = 0; k < whose.size(); ++k) {
    // A file system that cannot flush a file makes it as durable as it makes anything.
    const long flushed = calls[k].result;
    if ((flushed != 0 && !not_supported(static_cast<int>(-flushed))) ||
        calls[k].close_result != 0) {
      w.stop(whose[k], cut::failed);
    }
  }
}

}  // namespace

std::optional<copy_outcome> copy_at_once(int dir_fd, std::span<const run_folder> folders,
                                         std::span<const std::string> sources, std::uint64_t room,
                                         std::optional<dev_t> plain_device,
                                         std::vector<held_copy_handle>& copies,
                                         std::uint64_t& size) {
  under_way w;
  // Each copy under way holds three descriptors for a moment, and each held copy one (a quarter
  // of what the process may hold in all, temporaries_at_once).
  w.end =
      std::min({sources.size(), most_at_once, std::max<std::size_t>(1, temporaries_at_once() / 4)});
  w.copies.resize(w.end);
  open_sources(dir_fd, sources, room, copies.empty(), plain_device, w);
  if (w.end > 0) make_temporaries(dir_fd, folders, w);
  if (w.end > 0) copy_data_at_once(w);
  flush_and_close(w);
  if (w.end == 0 && w.why == cut::plain) return std::nullopt;
  for (std::size_t i = 0; i < w.end; ++i) {
    w.copies[i].out->flushed = true;
    size += w.copies[i].out->written;
    copies.push_back(std::move(w.copies[i].out));
  }
  switch (w.why) {
    case cut::too_large:
      return copy_outcome::too_large;
    case cut::failed:
      return copy_outcome::failed;
    case cut::none:
    case cut::plain:
      break;
  }
  return copy_outcome::copied;
}
