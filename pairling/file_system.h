#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// An open directory in which entries are listed, looked at and created, by names relative to it.
// Defined by each system's file.
struct open_directory;

struct directory_closer {
  void operator()(open_directory* dir) const;
};
using directory_handle = std::unique_ptr<open_directory, directory_closer>;

// Opens the directory at path as given (relative to the working directory, which stays as it
// is). Returns null when path cannot be opened as a directory.
directory_handle open_directory_at(const std::string& path);

// Whether name is that of a temporary file of pairling's: ".pairling-", then anything, ".tmp".
inline bool is_temporary_name(std::string_view name) {
  return name.size() > 14 && name.starts_with(".pairling-") && name.ends_with(".tmp");
}

// Removes the entry name, a temporary file's (is_temporary_name), from dir where it is provably
// left by a run that was killed or cut off by a power loss: a file of the user running (where
// the file system keeps owners), in the form that names its machine and
// process (temporary_name.h), whose process is gone, or, made on another machine, left unchanged
// for a day. Anything else stays, a directory of that name too. No run takes turns with another,
// so that nobody can stall one by holding a lock.
void remove_leftover(open_directory& dir, const std::string& name);

// Appends the name of every entry of dir except "." and ".." to names, in the order the system
// gives them. Returns false when the directory cannot be read to its end.
bool read_entry_names(open_directory& dir, std::vector<std::string>& names);

// Whether dir has an entry named name as its file system looks names up (without following a
// link), so that on a case-insensitive one "A_D.SZS" takes the name "a_d.szs".
bool name_taken(open_directory& dir, const std::string& name);

// A whole copy of a file of a directory, held there under no name (or a temporary one) until it
// is published. Dropped unpublished, it leaves nothing behind. Defined by each system's file.
struct pending_copy;

struct pending_copy_deleter {
  void operator()(pending_copy* copy) const;
};
using pending_copy_handle = std::unique_ptr<pending_copy, pending_copy_deleter>;

// How many pending copies may be held at once: well under the process's limit of open files.
std::size_t pending_copies_at_once();

enum class copy_start {
  copied,     // the copy is made
  too_large,  // source holds more than there was room for; nothing was made
  failed,
};

// Copies the regular file source of dir (or the regular file a link named source leads to) into a
// new pending copy in dir, with source's permission bits where dir's file system keeps them, and
// sets size to the bytes it wrote (holes kept and blocks shared are not written). A source whose
// size passes room is left as it is, opened but not read. Anything but a regular file fails,
// without being read.
copy_start copy_to_temporary(open_directory& dir, const std::string& source, std::uint64_t room,
                             pending_copy_handle& copy, std::uint64_t& size);

// Puts the data of the copies of batch on stable storage, so that no name given to one afterwards
// can show other data, even after a power cut: this run's own data, not what others left
// unwritten, and in calls an interruption need not wait long for. Sets durable to how many of
// batch's first copies it made durable: all of them, or fewer where it flushes them one by one and
// deadline passed after one of them, so that those can be named while the rest wait. Returns
// false when that cannot be made sure.
bool make_durable(open_directory& dir, std::span<pending_copy* const> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable);

enum class copy_outcome {
  copied,         // target now names the copy
  target_exists,  // an entry named target appeared meanwhile; it is left as it is
  failed,         // nothing named target was made
};

// Gives copy the name target in dir. An existing entry target is never replaced nor written
// through.
copy_outcome publish(open_directory& dir, pending_copy& copy, const std::string& target);

// Puts dir's entries, the names published in it included, on stable storage. Returns false when
// that cannot be made sure.
bool make_names_durable(open_directory& dir);
