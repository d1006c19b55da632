#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pairling/posix/unique_fd.h"

// The hidden folders a run on a share writes its temporaries into, named as temporaries are, so
// that making and removing them takes these folders' locks and not the folder's (docs/design.md).

// A run folder, held open.
struct run_folder {
  std::string name;
  unique_fd fd;
  int mark = -1;  // for an interruption
};

// A temporary's name left in a run folder once its copy is named: the folder's descriptor, and
// the name.
using name_in_run_folder = std::pair<int, std::string>;

// How many run folders a run on a share makes: temporaries made in one folder are made one
// after another.
inline constexpr std::size_t run_folders_at_once = 8;

// Makes count run folders in dir_fd at once and appends them to folders. False where none could
// be made.
bool make_run_folders(int dir_fd, std::size_t count, std::vector<run_folder>& folders);

// Removes the temporary names at once, and empties names.
void remove_names_at_once(std::vector<name_in_run_folder>& names);

// Names the file held (native_hold_file) target in dir_fd while the temporary names are removed
// at once and its own, own, is looked at, and empties names: 0, or -1 with errno.
int link_while_removing_names(int held, int dir_fd, const char* target,
                              const name_in_run_folder& own,
                              std::vector<name_in_run_folder>& names);

// Opens name in dir_fd with flags while the temporary names are removed at once, and empties
// names: the descriptor, or -1 with errno.
int open_while_removing_names(int dir_fd, const char* name, int flags,
                              std::vector<name_in_run_folder>& names);

// Removes folders from dir_fd at once, and empties folders; a folder that holds what is not the
// run's stays.
void remove_run_folders(int dir_fd, std::vector<run_folder>& folders);
