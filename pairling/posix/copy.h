#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "pairling/posix/copy_data.h"
#include "pairling/posix/native.h"
#include "pairling/posix/pacing.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/unique_fd.h"

// The copy, one path of stages: open the sources, make the temporaries, copy, flush. Each stage
// takes its copies as a span; on a disk it makes them one after another, on a share it submits
// their calls together through the ring (posix/native.h).

// One copy as its stages go.
struct copy_in_hand {
  unique_fd in;         // the source, open for reading
  struct stat info {};  // the source as opened: every later check is held against it
  mode_t kept = 0;      // the bits the copy may have
  std::unique_ptr<temporary> out;
  struct stat created {};  // the temporary as made, looked at before it is written to
  bool created_known = false;
  data_route route;  // how its data moves
};

// Where copies are made: in dir_fd, of which plain_device is the device where it is no pseudo
// file system, on a file system of kind, at pace; through the ring into folders, spread over them,
// where folders are given, and then a copy made alone goes through the ring too.
struct copy_medium {
  int dir_fd;
  std::optional<dev_t> plain_device;
  copy_pace* pace;
  std::span<const run_folder> folders;
  file_system_kind kind;
};

// folder::copy on medium.
copy_outcome copy_sources(const copy_medium& medium, std::span<const std::string> sources,
                          std::uint64_t room, std::vector<held_copy_handle>& copies,
                          std::uint64_t& size);
