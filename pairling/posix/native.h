#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairling/write_back_pace.h"

// The native layer: the calls in which one system does better or more safely than the portable
// POSIX core, all listed here. CMake picks pairling/linux/*.cpp, or posix/native_none.cpp, which
// serves nothing. Each call serves a request or says it cannot; the core then goes the portable
// way.

enum class native_result {
  done,        // served
  failed,      // tried and failed, with errno set: the core gives up too
  not_served,  // this system or file system cannot: the core goes the portable way
};

// Whether a native call that served a request did it; nothing where it was not served.
inline std::optional<bool> served(native_result result) {
  if (result == native_result::not_served) return std::nullopt;
  return result == native_result::done;
}

// The file system (linux/file_system.cpp): what follows from its kind, all decided there.

// What the run does on the file system a folder is on; where its kind cannot be told, what holds
// anywhere.
struct file_system_kind {
  bool pseudo = false;               // its files' sizes say nothing (procfs, sysfs)
  bool whole_flush_reaches = false;  // one flush of the whole file system reaches its storage
  bool write_back_paces = false;  // starting and waiting for a file's write-back paces the device
  bool network_share = false;     // each call waits a round trip: copies are made at once
  // Its client copies a file's range on the server, and its files' sizes on disk are the server's
  // (a share's client in the kernel); a FUSE client's copy goes across it, its sizes made up.
  bool client_in_kernel = false;
};

// The kind of the file system of the directory dir_fd, looked at as dir (null where it could not
// be): one look a run, since on a share each is a round trip.
file_system_kind native_file_system_kind(int dir_fd, const struct stat* dir);

// The listing (linux/listing.cpp).

// Appends the name of every entry of the directory dir_fd but "." and "..", read in large pieces.
native_result native_read_entry_names(int dir_fd, std::vector<std::string>& names);

// The source (linux/source.cpp).

// Looks at the entry name of dir_fd without following a link and holds it: a directory or a
// regular file open (the file with O_NONBLOCK, for leases), a link's own target. Opens nothing
// else, even for a moment (EINVAL).
native_result native_meet_entry(int dir_fd, const char* name, struct stat& info, int& fd,
                                std::string& target);

// Whether fd is on a pseudo file system (procfs, sysfs), whose sizes say nothing; false where
// unknown (linux/file_system.cpp).
bool native_is_pseudo_file(int fd);

// Temporaries (linux/temporaries.cpp, linux/process_space.cpp).

// Makes an empty file without a name in dir_fd, open for writing with mode.
native_result native_make_unnamed_file(int dir_fd, mode_t mode, int& fd);

// What tells this machine's processes from other machines' (Linux: the boot and the PID
// namespace), empty where the host's name alone does; nothing where that cannot be told.
std::optional<std::string> native_process_space();

// The data (linux/copy_data.cpp).

// Makes the empty out share the blocks of in's first size bytes; not served where in grew since.
native_result native_clone(int in, int out, off_t size);

// Copies length bytes at offset of in to out in the kernel, adding to copied as it goes.
native_result native_copy_range(int in, int out, off_t offset, off_t length, off_t& copied);

// Permissions (linux/permissions.cpp).

// The bits fd grants, its mode's group bits narrowed where they are an access ACL's mask.
mode_t native_bits_granted(int fd, mode_t mode);

// Removes fd's access ACL, if it has one, so that its bits say all it grants; fd is a copy in the
// run's folder, whose file system, once it refused, is not asked again.
void native_drop_access_acl(int fd);

// Pacing (linux/pacing.cpp).

// A file whose data is to go to storage: size bytes, of which written were written by this run,
// those before from (but for holes) on storage already.
struct file_to_write_back {
  int fd;
  std::uint64_t size;
  std::uint64_t written;
  std::uint64_t from = 0;
};

// Writes files' data back in pieces of pace's piece, about a piece under way at once (one at
// least), counting what reaches storage in pace and moving each file's from past it; whole gets
// how many of the first are all there (fewer once deadline passed). Their fsync stays the caller's.
native_result native_write_back(std::span<file_to_write_back> files, device_pace& pace,
                                std::chrono::steady_clock::time_point deadline, std::size_t& whole);

// length bytes of the file fd from offset (to its end where length is 0): a piece of a copy, or
// part of one, on its way to storage.
struct file_piece {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Waits until before, the ranges of the piece last sent, is on storage, then sends piece's ranges,
// just written, on their way: one piece under way at a time, of whichever copies.
native_result native_pace_write_back(std::span<const file_piece> before,
                                     std::span<const file_piece> piece);

// Durability (linux/durability.cpp).

// Flushes dir_fd's whole file system at once where that costs little more than own_bytes
// (flushing_all_costs_little_more); otherwise not served.
native_result native_flush_file_system_alone(int dir_fd, std::uint64_t own_bytes);

// The most bytes of a batch that one flush of its whole file system may serve.
inline constexpr std::uint64_t whole_flush_most_bytes = std::uint64_t{4} << 20;

// Whether one flush of everything, with unflushed_bytes waiting on the machine, costs little more
// than this run's own_bytes: whole_flush_most_bytes of its own at most, and little of anyone
// else's.
inline bool flushing_all_costs_little_more(std::uint64_t own_bytes, std::uint64_t unflushed_bytes) {
  if (own_bytes > whole_flush_most_bytes) return false;
  const std::uint64_t others = unflushed_bytes > own_bytes ? unflushed_bytes - own_bytes : 0;
  return others <= (std::uint64_t{1} << 20) + own_bytes / 4;
}

// Publishing (linux/publishing.cpp).

// Names the file fd (unnamed, or held by native_hold_file) target in dir_fd: 0, or -1 with errno
// (EEXIST where target exists).
int native_link_unnamed_file(int fd, int dir_fd, const char* target);

// Holds the file open as fd by a descriptor of its own that opens nothing, through which
// native_link_unnamed_file names it without looking its name up again (on a share, a round
// trip); -1 where the system cannot.
int native_hold_file(int fd);

// Renames from in from_dir to to in to_dir, failing with EEXIST rather than replacing an entry.
native_result native_rename_without_replacing(int from_dir, const char* from, int to_dir,
                                              const char* to);

// Calls made at once (linux/calls_at_once.cpp).

// What one call made at once does, on its fd (or in its directory fd) with path.
enum class call_kind {
  hold_entry,        // holds the entry path in fd without following a link, opening nothing
  look_at,           // looks at the entry path in fd without following a link (the answer unkept)
  open_held,         // opens the entry fd holds, with flags
  open_at,           // opens path in fd with flags and mode
  make_folder_at,    // makes the folder path in fd with mode
  read_at,           // reads length bytes at offset of fd into buffer
  write_at,          // writes length bytes of buffer at offset of fd
  flush,             // puts fd's data on stable storage
  close,             // closes fd
  remove_at,         // removes the file path in fd
  remove_folder_at,  // removes the empty folder path in fd
  link_held,         // names the file fd holds (native_hold_file) path in to_fd
};

struct call_at_once {
  call_kind kind;
  int fd = -1;
  const char* path = nullptr;
  int to_fd = -1;  // link_held's folder
  int flags = 0;
  mode_t mode = 0;
  char* buffer = nullptr;
  std::size_t length = 0;
  off_t offset = 0;
  bool then_close = false;  // closes fd once the call is answered, whatever it answered
  long result = 0;          // the call's: a descriptor, a count or 0; -errno where it failed
  long close_result = 0;    // then_close's
  // A line for standard error where the call is not answered within about 2 s (a source whose
  // server holds it back), said once.
  const char* note_if_slow = nullptr;
};

// Whether this system makes calls at once, without a thread of the program's own per call (asked
// once a run: a sandbox may refuse it).
bool native_can_make_calls_at_once();

// Makes calls all at once, each given its result; once native_can_make_calls_at_once, always
// done (one by one where the system stops serving them midway). Interruptions wait meanwhile.
void native_make_calls_at_once(std::span<call_at_once> calls);

// Makes calls, closes and removals alone, at once from an interruption's handler, each given its
// result (-ETIME where it was not answered by deadline, on CLOCK_MONOTONIC), allocating nothing;
// false where no ring is set up (the handler makes them one by one).
bool native_make_calls_at_once_in_handler(std::span<call_at_once> calls, const timespec& deadline);
