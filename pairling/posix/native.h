#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The native layer: what one system does faster or more safely than the portable POSIX core, in
// calls of its own. Each call either serves the request or says it cannot, and the core then does
// it the portable way. CMake picks the files: pairling/linux/*.cpp, or posix/native_none.cpp,
// which serves nothing.

enum class native_result {
  done,        // served
  failed,      // tried and failed, with errno set: the core gives up too
  not_served,  // this system or file system cannot: the core does it the portable way
};

// Whether a native call settled a request, done or failed, setting ok to which. A request it did
// not serve is left to the portable way.
inline bool settled(native_result result, bool& ok) {
  ok = result == native_result::done;
  return result != native_result::not_served;
}

// Makes a new empty file with the permission bits mode in the directory dir_fd that has no name
// yet, opened for writing, and sets fd to it.
native_result native_make_unnamed_file(int dir_fd, mode_t mode, int& fd);

// Gives the unnamed file fd the name target in dir_fd. Returns 0, or -1 with errno set (EEXIST
// when target exists, which is never replaced).
int native_link_unnamed_file(int fd, int dir_fd, const char* target);

// Meets the entry name of dir_fd itself, never following a link, and holds what it met: sets
// info to the entry, and for a directory fd to a descriptor to walk on from, for a regular file fd
// to it opened for reading with O_NONBLOCK (so that a lease another program holds fails the open
// with EWOULDBLOCK at once), for a symbolic link target to where that very link leads. Opens
// nothing else even for a moment (a device, a FIFO), and fails with EINVAL for anything else.
native_result native_meet_entry(int dir_fd, const char* name, struct stat& info, int& fd,
                                std::string& target);

// Whether the open file fd is on a pseudo file system (procfs, sysfs and their kind), whose files
// make their content up as they are read, whatever their size says: a link to one could have a
// run write until the disk is full. Never where the system cannot tell.
bool native_is_pseudo_file(int fd);

// The permission bits the open file fd, whose mode is mode, grants: mode, but for the group bits
// where an access ACL makes them the mask of its entries, which grants its group nothing: then
// what its group's own entry grants within that mask, and none where the ACL cannot be read.
mode_t native_bits_granted(int fd, mode_t mode);

// Removes the access ACL of the file fd, if it has one, so that its permission bits say all it
// grants. Where the file system refuses, it has none to remove.
void native_drop_access_acl(int fd);

// Sets identity to what, besides its name, tells this machine's processes from those of other
// machines that share its folders, where it has such a thing (on Linux its boot and this
// process's PID namespace); leaves it empty where it has none. Returns false where it has one that
// cannot be told (no /proc): then a process ID names no known process.
bool native_process_space(std::string& identity);

// Makes the empty file out share the blocks of in's first size bytes, in's whole content when it
// was looked at; not served where in has grown past size since.
native_result native_clone(int in, int out, off_t size);

// Copies length bytes at offset of in to the same offset of out, and adds the bytes copied to
// copied, also when it stops early.
native_result native_copy_range(int in, int out, off_t offset, off_t length, off_t& copied);

// Renames from to to, both in dir_fd, failing with EEXIST rather than replacing an entry.
native_result native_rename_without_replacing(int dir_fd, const char* from, const char* to);

// Whether one flush of the whole file system of dir_fd is known to put its data on its storage.
// The same for the whole run: looked at once (on a share each look is a round trip).
bool native_whole_flush_reaches_storage(int dir_fd);

// Puts everything written to the file system of dir_fd, where a whole flush reaches storage
// (native_whole_flush_reaches_storage), on stable storage at once, where that costs about what
// flushing this run's own_bytes alone would (flushing_all_costs_little_more); otherwise leaves
// the flush to the files' own.
native_result native_flush_file_system_alone(int dir_fd, std::uint64_t own_bytes);

// A file whose data is to go to storage: size bytes long, of which written were written by this
// run (fewer where holes were kept or blocks shared).
struct file_to_write_back {
  int fd;
  std::uint64_t size;
  std::uint64_t written;
};

// Writes the data of files to storage and waits until it is there, in pieces, with only a few of
// them under way at once: no call then waits long for a slow device, and an interruption is
// never kept waiting. Sets whole to how many of the first files have all their data there: all
// of them, or fewer where deadline passed once one of them had, so that those can be flushed and
// named while the rest wait. Leaves the files' own flush (fsync) to the caller.
native_result native_write_back(std::span<const file_to_write_back> files,
                                std::chrono::steady_clock::time_point deadline, std::size_t& whole);

// Sends the bytes from to to of fd, just written, on their way to storage, and waits for what was
// written a piece or more before them: a long copy then never has more than two pieces dirty or
// under way, whatever the device's pace.
native_result native_pace_write_back(int fd, std::uint64_t from, std::uint64_t to);

// The most bytes of one piece of native_write_back, and the most under way at once: well under two
// seconds of a slow card's work.
inline constexpr std::uint64_t write_back_piece_bytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t write_back_window_bytes = 2 * write_back_piece_bytes;

// Whether one flush of a whole file system, with unflushed_bytes waiting to be written on the
// machine, costs little more than flushing the own_bytes this run wrote: no more than one piece
// of its own, and little of anyone else's data besides.
inline bool flushing_all_costs_little_more(std::uint64_t own_bytes, std::uint64_t unflushed_bytes) {
  if (own_bytes > write_back_piece_bytes) return false;
  const std::uint64_t others = unflushed_bytes > own_bytes ? unflushed_bytes - own_bytes : 0;
  return others <= (std::uint64_t{1} << 20) + own_bytes / 4;
}
