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
struct pending_copy final : held_copy {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring path;  // its temporary name, for a file system that cannot mark it
  bool marked_for_deletion = false;
  bool renamed = false;  // path names the partner now
  bool linked = false;   // the partner is a second name of the file: path is never touched again
  int mark = -1;         // for an interruption

  pending_copy(HANDLE made, std::wstring temporary_path)
      : file(made), path(std::move(temporary_path)) {}
  pending_copy(const pending_copy&) = delete;
  pending_copy& operator=(const pending_copy&) = delete;
  ~pending_copy() override;
};

// Makes a new temporary file in the directory prefix under a name nobody can guess, which tells a
// later run whose it is, hidden where the file system can hide it, and marked for deletion.
// Returns null on failure.
std::unique_ptr<pending_copy> make_temporary(const std::wstring& prefix);

// folder::copies_at_once.
std::size_t pending_copies_at_once();
