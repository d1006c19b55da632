#include "pairling/posix/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/posix/copy.h"
#include "pairling/posix/native.h"
#include "pairling/posix/refusals.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/unique_fd.h"
#include "pairling/posix/watched_temporaries.h"

namespace {

// The system's copy that copy is.
temporary& pending(const held_copy_handle& copy) { return static_cast<temporary&>(*copy); }

}  // namespace

bool make_durable(int dir_fd, bool whole_flush_reaches, copy_pace& pace,
                  std::span<const held_copy_handle> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable) {
  durable = batch.size();
  if (batch.empty()) return true;
  // The piece the copies left under way, and their rests, are the files' own to send and wait
  // for; from the batch's end nothing is under way, until the next copy sends a piece.
  const bool piece_under_way = !pace.under_way.empty();
  pace.under_way.clear();
  pace.unsent.clear();
  pace.unflushed = 0;
  struct timing_stopped {
    device_pace& pace;
    ~timing_stopped() { stop_timing(pace); }
  } const stopped{pace.device};
  std::uint64_t own_bytes = 0;
  for (const held_copy_handle& copy : batch) own_bytes += pending(copy).written;
  if (whole_flush_reaches) {
    if (const std::optional<bool> ok = served(native_flush_file_system_alone(dir_fd, own_bytes))) {
      return *ok;
    }
  }
  // Each file's own flush: it waits for none of the data others have left unwritten, and every
  // client that forwards a flush to its server forwards this one. The data goes first, all files
  // together where the system can, so that each flush is left little to wait for.
  std::vector<file_to_write_back> files;
  files.reserve(batch.size());
  for (const held_copy_handle& copy : batch) {
    const temporary& file = pending(copy);
    files.push_back({file.fd.get(), file.size, file.written, file.on_storage});
  }
  // A device that slowed down: what is on it already is named now, not after the rest. Where
  // the write-back paces nothing (a FUSE driver's on a device) or the system refuses it (a
  // sandbox's filter), each file's fsync does it all, the copies having been flushed a piece at a
  // time already.
  std::size_t written_back = batch.size();
  if (pace.by_write_back) {
    if (!piece_under_way) count_written(pace.device, 0, std::chrono::steady_clock::now());
    const std::optional<bool> ok =
        served(native_write_back(files, pace.device, deadline, written_back));
    if (!ok) {
      pace.by_write_back = false;
      written_back = batch.size();
    } else if (!*ok) {
      return false;
    }
    // What is on storage now, for a flush of the rest after the deadline.
    for (std::size_t i = 0; i < batch.size(); ++i) pending(batch[i]).on_storage = files[i].from;
  }
  for (std::size_t i = 0; i < written_back; ++i) {
    if (fsync(pending(batch[i]).fd.get()) != 0) return false;
    if (i + 1 < batch.size() && std::chrono::steady_clock::now() > deadline) {
      durable = i + 1;
      return true;
    }
  }
  durable = written_back;
  return true;
}

bool make_names_durable(int dir_fd, bool whole_flush_reaches, std::string& last_named,
                        std::vector<name_in_run_folder>& to_remove) {
  const std::string named = std::move(last_named);
  last_named.clear();
  // A share's client may send nothing for a directory's flush (sshfs has no such request), and
  // the names would wait for the server's own commit; the flush of a file named after them,
  // which every client forwards, has the server commit them with it, and the temporary names
  // removed before it. That file is opened, without following a link or waiting on a FIFO, while
  // they are removed where there are any: on a share neither waits for the other.
  const bool by_file = !whole_flush_reaches && !named.empty();
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::optional<unique_fd> file;
  if (by_file && !to_remove.empty()) {
    file.emplace(open_while_removing_names(dir_fd, named.c_str(), flags, to_remove));
  }
  remove_names_at_once(to_remove);
  if (fsync(dir_fd) != 0 && !not_supported(errno)) return false;
  if (by_file) {
    if (!file) file.emplace(openat(dir_fd, named.c_str(), flags));
    if (!*file) return false;
    const bool flushed = fsync(file->get()) == 0 || not_supported(errno);
    return file->close_checked() && flushed;
  }
  // XFS answers a directory's flush with success once it has shut down (a dying disk, a forced
  // shutdown), having dropped the names the flush was for; a look at the directory then fails,
  // as the file's open above does, without the look's round trip on a share.
  struct stat info;
  return fstat(dir_fd, &info) == 0;
}

std::size_t flush_at_once(std::span<copy_in_hand> copies, std::size_t made) {
  // In rounds, as long in all: a share's client serves a few calls at a time (sshfs ten), and the
  // calls of 64 copies at once took 0.8 s, for which an interruption waited.
  constexpr std::size_t copies_a_round = 16;
  std::vector<call_at_once> flushes;
  for (std::size_t round = 0; round < copies.size(); round += copies_a_round) {
    const std::size_t end = std::min(copies.size(), round + copies_a_round);
    std::vector<call_at_once> calls;
    // Marked closed before its close is under way, and the number let go once it is.
    const interruptions_held held;
    for (std::size_t i = round; i < std::min(end, made); ++i) {
      temporary& out = *copies[i].out;
      out.held = unique_fd(native_hold_file(out.fd.get()));
      temporary_closed(out.mark);
      calls.push_back({.kind = call_kind::flush, .fd = out.fd.get(), .then_close = true});
    }
    const std::size_t flushed_here = calls.size();
    for (std::size_t i = round; i < end; ++i) {
      if (copies[i].in) calls.push_back({.kind = call_kind::close, .fd = copies[i].in.release()});
    }
    native_make_calls_at_once(calls);
    for (std::size_t k = 0; k < flushed_here; ++k) {
      // A close never made leaves the file open, for its destructor to close.
      if (calls[k].close_result != -ECANCELED) copies[round + k].out->fd.release();
      flushes.push_back(calls[k]);
    }
  }
  // A file system that cannot flush a file makes it as durable as it makes anything.
  std::size_t flushed = 0;
  while (
      flushed < made &&
      (flushes[flushed].result == 0 || not_supported(static_cast<int>(-flushes[flushed].result))) &&
      flushes[flushed].close_result == 0) {
    copies[flushed++].out->flushed = true;
  }
  return flushed;
}
