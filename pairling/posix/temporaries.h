#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pairling/folder.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/unique_fd.h"

struct copy_in_hand;

// The files copies are written into until they are named.

// A file written under no name or a temporary one, removed unless named, and on an interruption.
struct temporary final : held_copy {
  int dir_fd;                    // where its temporary name is: the folder, or a run folder in it
  int folder_fd;                 // where it is named
  unique_fd fd;                  // closed once written where it is made at once with others
  unique_fd held;                // the file held, once closed, for naming (native_hold_file)
  std::string name;              // empty for an unnamed file, and once the temporary name is gone
  int mark;                      // for an interruption
  std::uint64_t size = 0;        // of the whole copy
  std::uint64_t written = 0;     // bytes of it this run wrote: no holes kept, no blocks shared
  std::uint64_t on_storage = 0;  // the offset before which its data is on storage already
  bool flushed = false;          // its data is on stable storage already

  temporary(int dir, int file, std::string temp_name, int folder);
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;
  ~temporary() override;
  // Called once the temporary name is gone.
  void name_gone();
};

// A temporary name of this run (temporary_name) that nobody can guess, so that nobody can have a
// link waiting under it; empty where the system gives no randomness. Every temporary file and run
// folder is named by it.
std::string fresh_temporary_name();

// Makes a new empty file in dir_fd with mode, which nobody else can have open: unnamed where the
// system can, else under a fresh temporary name. Null on failure.
std::unique_ptr<temporary> make_temporary(int dir_fd, mode_t mode);

// Makes each of copies' temporaries, as make_temporary does but under a fresh temporary name,
// spread over folders in dir_fd, at once; how many of the first were made.
std::size_t make_temporaries_at_once(int dir_fd, std::span<const run_folder> folders,
                                     std::span<copy_in_hand> copies);

// Removes name, an entry of the run's own in dir_fd (a folder where flags is AT_REMOVEDIR),
// asking once more where it fails but may go through, unless a removal asked for again has
// failed already in this run. True where it is gone.
bool remove_own_entry(int dir_fd, const char* name, int flags);

// Asks once more, as remove_own_entry does, for a removal of name that failed with error.
bool remove_own_entry_again(int dir_fd, const char* name, int flags, int error);

// The most temporaries a run holds at once, whatever the descriptors it may hold.
inline constexpr std::size_t most_temporaries = 256;

// folder::copies_at_once: a quarter of the descriptors the process may hold (RLIMIT_NOFILE).
std::size_t temporaries_at_once();

// How many run folders, at most most, a run on a share may hold open within the same limit,
// beside its copies and the rest of the run; none where it is so low that a share's copies must
// be made one after another, as on a disk.
std::size_t run_folders_within_budget(std::size_t most);
