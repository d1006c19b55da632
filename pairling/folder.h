#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// What the copy pass asks of the folder it makes partners in: the system's (open_folder), or one
// held in memory by the tests. Each call either makes progress or fails: a call the system
// refuses is an answer, never one to repeat.

// A whole copy held under no name (or a temporary one) until it is named; dropped unnamed, it
// leaves nothing behind.
class held_copy {
 public:
  virtual ~held_copy() = default;
};
using held_copy_handle = std::unique_ptr<held_copy>;

enum class copy_outcome {
  copied,     // the copy is made
  too_large,  // source holds more than there was room for; nothing was made
  failed,
};

enum class name_outcome {
  named,   // target now names the copy
  taken,   // an entry named target appeared meanwhile; it is left as it is
  failed,  // nothing named target was made
};

class folder {
 public:
  virtual ~folder() = default;

  // Appends the name of every entry except "." and ".." to names, in the order the system gives
  // them. Returns false when the directory cannot be read to its end.
  virtual bool read_names(std::vector<std::string>& names) = 0;

  // Whether an entry is named name as the file system looks names up (without following a
  // link), so that on a case-insensitive one "A_D.SZS" takes the name "a_d.szs".
  virtual bool name_taken(const std::string& name) = 0;

  // How many copies may be held at once: well under the process's limit of open files.
  virtual std::size_t copies_at_once() = 0;

  // Copies the regular file source (or the regular file a link named source leads to) into a new
  // held copy, with source's permission bits where the file system keeps them, and sets size to
  // the bytes it wrote (holes kept and blocks shared are not written). A source whose size passes
  // room is left as it is, opened but not read. Anything but a regular file fails, without being
  // read.
  virtual copy_outcome copy(const std::string& source, std::uint64_t room, held_copy_handle& copy,
                            std::uint64_t& size) = 0;

  // Puts the data of the copies of batch on stable storage, so that no name given to one
  // afterwards can show other data, even after a power cut: this run's own data, not what others
  // left unwritten, and in calls an interruption need not wait long for. Sets durable to how many
  // of batch's first copies it made durable: all of them, or fewer where it flushes them one by
  // one and deadline passed after one of them, so that those can be named while the rest wait.
  // Returns false when that cannot be made sure.
  virtual bool make_durable(std::span<const held_copy_handle> batch,
                            std::chrono::steady_clock::time_point deadline,
                            std::size_t& durable) = 0;

  // Gives copy the name target. An existing entry target is never replaced nor written through.
  virtual name_outcome name(held_copy& copy, const std::string& target) = 0;

  // Puts the folder's entries, the names given in it included, on stable storage. Returns false
  // when that cannot be made sure.
  virtual bool make_names_durable() = 0;

  // Removes the entry name, a temporary file's (is_temporary_name), where it is provably left by
  // a run that was killed or cut off by a power loss: a file of the user running (where the file
  // system keeps owners), in the form that names its machine and process (temporary_name.h),
  // whose process is gone, or, made on another machine, left unchanged for a day. Anything else
  // stays, a directory of that name too. No run takes turns with another, so that nobody can
  // stall one by holding a lock.
  virtual void remove_leftover(const std::string& name) = 0;
};

// Opens the directory at path as given (relative to the working directory, which stays as it is)
// as a folder. Returns null when path cannot be opened as a directory. Defined by each system's
// folder.cpp.
std::unique_ptr<folder> open_folder(const std::string& path);
