#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

#include "pairling/folder.h"
#include "pairling/win32/durability.h"

// The files copies are written into until they are named.

// A copy in a temporary file held open by this run alone, known by its handle and never by its
// name again, and marked for deletion until named, so that it goes even when the run is killed.
struct temporary final : held_copy {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring path;  // its temporary name, for a file system that cannot mark it
  bool marked_for_deletion = false;
  bool renamed = false;  // path names the partner now
  bool linked = false;   // the partner is a second name of the file: path is never touched again
  int mark = -1;         // for an interruption
  bool flush_failed = false;             // its data may be lost: no later flush would tell
  std::shared_ptr<handed_flush> handed;  // its flush, where a copy_flusher makes it

  temporary(HANDLE made, std::wstring temporary_path)
      : file(made), path(std::move(temporary_path)) {}
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;
  ~temporary() override;
};

// Makes a new hidden temporary in the directory prefix under a fresh temporary name, marked for
// deletion. Null on failure.
std::unique_ptr<temporary> make_temporary(const std::wstring& prefix);

// folder::copies_at_once.
std::size_t temporaries_at_once();
