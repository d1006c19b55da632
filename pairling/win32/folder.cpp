#include "pairling/folder.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/win32/windows_text.h"
#include "pairling/win32/access_list.h"
#include "pairling/win32/at_once.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/copy_data.h"
#include "pairling/win32/durability.h"
#include "pairling/win32/leftovers.h"
#include "pairling/win32/listing.h"
#include "pairling/win32/network.h"
#include "pairling/win32/publishing.h"
#include "pairling/win32/source.h"
#include "pairling/win32/temporaries.h"
#include "pairling/win32/watched_temporaries.h"

// The folder on Windows: a directory known by its full path, and what the run has learnt of it.

namespace {

// On a share, how many copies are under way at once, and the most sources a call of copy takes.
constexpr std::size_t copies_in_flight = 8;
// How many temporaries are made at once: an interruption waits for those being made, each of
// which, on a share under wine, waits for the others' (docs/windows.md).
constexpr std::size_t temporaries_in_flight = 4;
constexpr std::size_t sources_in_flight = 64;

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& file) {
  return (std::uint64_t{file.nFileSizeHigh} << 32) | file.nFileSizeLow;
}

// Opens the source at path and looks at it: false where it is no regular file to read.
bool look_at(const std::wstring& path, unique_handle& in, BY_HANDLE_FILE_INFORMATION& before) {
  in = open_regular_file(path);
  return in && look_at_source(in.get(), before) &&
         (before.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A source copied beside others: what the look at it found, and what its copy made.
struct copy_in_flight {
  unique_handle in;
  BY_HANDLE_FILE_INFORMATION before{};
  bool looked = false;
  std::unique_ptr<temporary> copy;
  std::uint64_t written = 0;
  bool copied = false;
};

class windows_folder final : public folder {
 public:
  explicit windows_folder(std::wstring prefix) : prefix_(std::move(prefix)) {}

  bool read_names(std::vector<std::string>& names) override {
    return read_entry_names(prefix_, names);
  }

  bool name_taken(const std::string& name) override { return ::name_taken(prefix_, name); }

  std::size_t copies_at_once() override { return temporaries_at_once(); }

  // Copies the first of sources alone, or on a share several of the first at once.
  copy_outcome copy(std::span<const std::string> sources, std::uint64_t room,
                    std::vector<held_copy_handle>& copies, std::uint64_t& size) override;

  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point /*deadline*/,
                    std::size_t& durable) override {
    return ::make_durable(batch, flusher_, durable);
  }

  name_outcome name(held_copy& copy, const std::string& target) override {
    return publish(prefix_, static_cast<temporary&>(copy), target, links_refused_);
  }

  bool make_names_durable() override { return ::make_names_durable(prefix_); }

  void remove_leftover(const std::string& name) override { ::remove_leftover(prefix_, name); }

 private:
  // Asks, once, whether the folder is on a share and how large a piece of a copy is.
  void learn_the_medium();

  // Whether the copies of sources are made at once: on a share, where each call waits a round
  // trip, and there are several.
  bool in_flight(std::span<const std::string> sources);

  // copy, of several sources at once.
  copy_outcome copy_at_once(std::span<const std::string> sources, std::uint64_t room,
                            std::vector<held_copy_handle>& copies, std::uint64_t& size);

  // Copies the source open as in, as before found it, into copy, a new temporary of the folder
  // made here unless copy holds one (also where the copy fails, so that its caller lets it go),
  // paced by pace. False on failure.
  bool copy_source(HANDLE in, const BY_HANDLE_FILE_INFORMATION& before, device_pace& pace,
                   std::unique_ptr<temporary>& copy, std::uint64_t& written);

  // The directory's full path in the form that takes long paths and keeps names such as
  // "nul.szs" from meaning a device, with a trailing separator: entry names are appended to it.
  std::wstring prefix_;
  // The file system refuses a second name for a file (FAT, exFAT): partners are named by rename.
  bool links_refused_ = false;
  // How the copies go to the disk as they are written.
  device_pace pace_;
  // What the run's copies take from the directory.
  folder_rights rights_;
  // Whether the directory was found on a share, once asked.
  bool medium_asked_ = false;
  bool over_network_ = false;
  // Flushes each copy smaller than a piece as the next is made.
  copy_flusher flusher_;
};

void windows_folder::learn_the_medium() {
  if (medium_asked_) return;
  medium_asked_ = true;
  // The drive's kind is asked once, for both.
  const UINT drive_type = drive_type_of(prefix_);
  over_network_ = reached_over_a_network(prefix_, drive_type);
  // A share's pace is the network's, whatever kind of drive Windows calls it (under wine, an
  // sshfs mount is a fixed one).
  pace_.piece = over_network_ ? least_piece_bytes : first_piece_bytes(drive_type);
}

bool windows_folder::in_flight(std::span<const std::string> sources) {
  learn_the_medium();
  return sources.size() >= 2 && over_network_;
}

bool windows_folder::copy_source(HANDLE in, const BY_HANDLE_FILE_INFORMATION& before,
                                 device_pace& pace, std::unique_ptr<temporary>& copy,
                                 std::uint64_t& written) {
  // A temporary made while an interruption waits for the copies is marked before the process ends.
  const copy_in_progress copying;
  if (*cancel_flag()) return false;
  if (!copy) copy = make_temporary(prefix_);
  BY_HANDLE_FILE_INFORMATION after;
  // Nobody may read a byte of it who could not read the source. A source written to during its
  // copy would give a partner that matches no state it ever had. An interruption that came as
  // the temporary was made stops the copy at once.
  if (!copy || *cancel_flag() || !grant_no_more_than(in, copy->file, rights_) ||
      !copy_data(in, copy->file, before, pace, written) || !look_at_source(in, after) ||
      !unchanged(before, after)) {
    return false;
  }
  // The source's attributes and time of last write, where the file system keeps them (wine on a
  // FUSE FAT image keeps neither).
  give_attributes(copy->file, before);
  return true;
}

copy_outcome windows_folder::copy(std::span<const std::string> sources, std::uint64_t room,
                                  std::vector<held_copy_handle>& copies, std::uint64_t& size) {
  if (in_flight(sources)) return copy_at_once(sources, room, copies, size);
  unique_handle in;
  BY_HANDLE_FILE_INFORMATION before;
  if (!look_at(prefix_ + to_wide(sources.front()), in, before)) return copy_outcome::failed;
  const std::uint64_t source_size = size_of(before);
  if (!copies.empty() && source_size > room) return copy_outcome::too_large;
  // A copy of a piece or more is flushed a piece at a time as it is written, once the copies
  // before it are flushed: one piece under way at a time.
  if (source_size >= pace_.piece) flusher_.wait_for_all();
  std::unique_ptr<temporary> copy;
  std::uint64_t written = 0;
  const bool copied = copy_source(in.get(), before, pace_, copy, written);
  stop_if_interrupted();
  if (!copied) return copy_outcome::failed;
  // One of a mebibyte or more, smaller than a piece, goes to the disk as the next is made; smaller
  // ones are flushed with their batch, together.
  if (source_size >= least_piece_bytes && source_size < pace_.piece) {
    copy->handed = flusher_.hand_over(copy->file, written, pace_.piece);
  }
  size += written;
  copies.push_back(std::move(copy));
  return copy_outcome::copied;
}

copy_outcome windows_folder::copy_at_once(std::span<const std::string> sources, std::uint64_t room,
                                          std::vector<held_copy_handle>& copies,
                                          std::uint64_t& size) {
  // Each stage is asked of every source at once, by a few threads: the sources are opened and
  // looked at, then those within room get their temporaries, then are copied. Only their own
  // copy's calls are made on those threads; what was made is taken in order here.
  std::vector<copy_in_flight> in_flight(std::min(sources.size(), sources_in_flight));
  run_at_once(in_flight.size(), copies_in_flight, [&](std::size_t i) {
    if (*cancel_flag()) return;
    in_flight[i].looked =
        look_at(prefix_ + to_wide(sources[i]), in_flight[i].in, in_flight[i].before);
  });
  stop_if_interrupted();
  // As one copy after another would take them: the first whatever its size where copies is empty.
  copy_outcome outcome = copy_outcome::copied;
  std::size_t taken = 0;
  for (std::uint64_t planned = 0; taken < in_flight.size(); ++taken) {
    if (!in_flight[taken].looked) {
      outcome = copy_outcome::failed;
      break;
    }
    const std::uint64_t bytes = size_of(in_flight[taken].before);
    if ((!copies.empty() || taken > 0) && (planned > room || bytes > room - planned)) {
      outcome = copy_outcome::too_large;
      break;
    }
    planned += bytes;
  }
  run_at_once(taken, temporaries_in_flight, [&](std::size_t i) {
    // A temporary made while an interruption waits for the copies is marked before the process
    // ends.
    const copy_in_progress copying;
    if (!*cancel_flag()) in_flight[i].copy = make_temporary(prefix_);
  });
  run_at_once(taken, copies_in_flight, [&](std::size_t i) {
    copy_in_flight& c = in_flight[i];
    // Paced as the copies made alone were last: a copy in flight shares the network with others.
    device_pace pace = pace_;
    c.copied = c.copy && copy_source(c.in.get(), c.before, pace, c.copy, c.written);
  });
  stop_if_interrupted();
  // The copies after the first that failed go with in_flight.
  for (std::size_t i = 0; i < taken; ++i) {
    if (!in_flight[i].copied) return copy_outcome::failed;
    size += in_flight[i].written;
    copies.push_back(std::move(in_flight[i].copy));
  }
  return outcome;
}

}  // namespace

std::unique_ptr<folder> open_folder(const std::string& path) {
  std::wstring prefix = directory_prefix(path);
  if (prefix.empty()) return nullptr;
  return std::make_unique<windows_folder>(std::move(prefix));
}
