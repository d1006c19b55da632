#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

#include "pairling/folder.h"

// The files copies are written into until they are named.

// A copy in a temporary file, held open for this run alone from the moment it is made until it
// is published: nobody else can write to it, remove it or rename it, and it is known by its
// handle, never looked up by its name again. Until it is published it is marked for deletion,
// so that it goes when its handle closes, also when the process is killed.
struct temporary final : held_copy {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring path;  // its temporary name, for a file system that cannot mark it
  bool marked_for_deletion = false;
  bool renamed = false;  // path names the partner now
  bool linked = false;   // the partner is a second name of the file: path is never touched again
  int mark = -1;         // for an interruption

  temporary(HANDLE made, std::wstring temporary_path)
      : file(made), path(std::move(temporary_path)) {}
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;
  ~temporary() override;
};

// Makes a new temporary file in the directory prefix under a name nobody can guess, which tells a
// later run whose it is, hidden where the file system can hide it, and marked for deletion.
// Returns null on failure.
std::unique_ptr<temporary> make_temporary(const std::wstring& prefix);

// folder::copies_at_once.
std::size_t temporaries_at_once();
