#include "pairling/folder.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/win32/windows_text.h"
#include "pairling/win32/access_list.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/copy_data.h"
#include "pairling/win32/durability.h"
#include "pairling/win32/leftovers.h"
#include "pairling/win32/listing.h"
#include "pairling/win32/publishing.h"
#include "pairling/win32/source.h"
#include "pairling/win32/temporaries.h"

// The folder on Windows: a directory known by its full path, and what the run has learnt of it.

namespace {

class windows_folder final : public folder {
 public:
  explicit windows_folder(std::wstring prefix) : prefix_(std::move(prefix)) {
    pace_.piece = first_piece_bytes(prefix_);
  }

  bool read_names(std::vector<std::string>& names) override {
    return read_entry_names(prefix_, names);
  }

  bool name_taken(const std::string& name) override { return ::name_taken(prefix_, name); }

  std::size_t copies_at_once() override { return temporaries_at_once(); }

  // Copies the first of sources alone: the copies are made one after another.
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
  // The directory's full path in the form that takes long paths and keeps names such as
  // "nul.szs" from meaning a device, with a trailing separator: entry names are appended to it.
  std::wstring prefix_;
  // The file system refuses a second name for a file (FAT, exFAT): partners are named by rename.
  bool links_refused_ = false;
  // How the copies go to the disk as they are written.
  device_pace pace_;
  // What the run's copies take from the directory.
  folder_rights rights_;
  // Flushes each copy smaller than a piece as the next is made.
  copy_flusher flusher_;
};

copy_outcome windows_folder::copy(std::span<const std::string> sources, std::uint64_t room,
                                  std::vector<held_copy_handle>& copies, std::uint64_t& size) {
  const std::string& source = sources.front();
  const unique_handle in = open_regular_file(prefix_ + to_wide(source));
  BY_HANDLE_FILE_INFORMATION before;
  if (!in || !look_at_source(in.get(), before) ||
      (before.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return copy_outcome::failed;
  }
  const std::uint64_t source_size =
      (std::uint64_t{before.nFileSizeHigh} << 32) | before.nFileSizeLow;
  if (!copies.empty() && source_size > room) return copy_outcome::too_large;
  // A copy of a piece or more is flushed a piece at a time as it is written, once the copies
  // before it are flushed: one piece under way at a time.
  if (source_size >= pace_.piece) flusher_.wait_for_all();
  std::unique_ptr<temporary> copy = make_temporary(prefix_);
  std::uint64_t written = 0;
  BY_HANDLE_FILE_INFORMATION after;
  // Nobody may read a byte of it who could not read the source. A source written to during its
  // copy would give a partner that matches no state it ever had.
  if (!copy || !grant_no_more_than(in.get(), copy->file, rights_) ||
      !copy_data(in.get(), copy->file, before, pace_, written) ||
      !look_at_source(in.get(), after) || !unchanged(before, after)) {
    return copy_outcome::failed;
  }
  // The source's attributes and time of last write, where the file system keeps them (wine on a
  // FUSE FAT image keeps neither).
  give_attributes(copy->file, before);
  // One of a mebibyte or more, smaller than a piece, goes to the disk as the next is made; smaller
  // ones are flushed with their batch, together.
  if (source_size >= least_piece_bytes && source_size < pace_.piece) {
    copy->handed = flusher_.hand_over(copy->file, written, pace_.piece);
  }
  size += written;
  copies.push_back(std::move(copy));
  return copy_outcome::copied;
}

}  // namespace

std::unique_ptr<folder> open_folder(const std::string& path) {
  std::wstring prefix = directory_prefix(path);
  if (prefix.empty()) return nullptr;
  return std::make_unique<windows_folder>(std::move(prefix));
}
