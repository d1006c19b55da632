#include "pairling/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairling/posix/copy.h"
#include "pairling/posix/durability.h"
#include "pairling/posix/leftovers.h"
#include "pairling/posix/listing.h"
#include "pairling/posix/native.h"
#include "pairling/posix/publishing.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/unique_fd.h"

// The folder on POSIX systems: a directory held open, and what the run has learnt of it.

namespace {

class posix_folder final : public folder {
 public:
  explicit posix_folder(unique_fd dir) : dir_(std::move(dir)) {}
  ~posix_folder() override { remove_run_folders(dir_.get(), run_folders_); }
  posix_folder(const posix_folder&) = delete;
  posix_folder& operator=(const posix_folder&) = delete;

  bool read_names(std::vector<std::string>& names) override {
    return read_entry_names(dir_.get(), names);
  }

  bool name_taken(const std::string& name) override { return ::name_taken(dir_.get(), name); }

  std::size_t copies_at_once() override { return temporaries_at_once(); }

  copy_outcome copy(std::span<const std::string> sources, std::uint64_t room,
                    std::vector<held_copy_handle>& copies, std::uint64_t& size) override {
    return copy_sources(medium(), sources, room, copies, size);
  }

  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point deadline, std::size_t& durable) override {
    // Copies made at once were flushed as they were made: those first are durable, and the
    // others are flushed up to the next of them.
    const auto flushed = [](const held_copy_handle& copy) {
      return static_cast<const temporary&>(*copy).flushed;
    };
    const auto unflushed = std::find_if_not(batch.begin(), batch.end(), flushed);
    if (unflushed != batch.begin()) {
      durable = static_cast<std::size_t>(unflushed - batch.begin());
      return true;
    }
    const auto next_flushed = std::find_if(batch.begin(), batch.end(), flushed);
    return ::make_durable(dir_.get(), kind().whole_flush_reaches, pace(),
                          batch.first(static_cast<std::size_t>(next_flushed - batch.begin())),
                          deadline, durable);
  }

  name_outcome name(held_copy& copy, const std::string& target) override {
    auto& made = static_cast<temporary&>(copy);
    // The temporary names the partners named before left in run folders go while this one's
    // link is under way, which waits on the folder's lock and not on theirs.
    const auto [outcome, refused] = publish(made, target, refused_, names_to_remove_);
    refused_ = refused;
    if (outcome == name_outcome::named) last_named_ = target;
    if (outcome == name_outcome::named && !made.name.empty()) {
      names_to_remove_.emplace_back(made.dir_fd, made.name);
      made.name_gone();
    }
    return outcome;
  }

  bool make_names_durable() override {
    return ::make_names_durable(dir_.get(), kind().whole_flush_reaches, last_named_,
                                names_to_remove_);
  }

  void remove_leftover(const std::string& name) override { ::remove_leftover(dir_.get(), name); }

 private:
  // The directory's file system and what follows from its kind, looked at once a run, when first
  // needed: on a share each look is a round trip.
  const file_system_kind& kind() {
    if (!kind_) {
      struct stat info;
      const bool seen = fstat(dir_.get(), &info) == 0;
      kind_ = native_file_system_kind(dir_.get(), seen ? &info : nullptr);
      if (seen && !kind_->pseudo) plain_device_ = info.st_dev;
      // Its owner, and where it is writable by others without the sticky bit anyone who may
      // write it, can rename its entries; where it cannot be seen, anyone may.
      others_rename_entries_ =
          !seen || info.st_uid != geteuid() ||
          ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0);
    }
    return *kind_;
  }

  // How the copies go to storage, learnt as the run goes.
  copy_pace& pace() {
    if (!pace_) {
      pace_.emplace();
      pace_->by_write_back = kind().write_back_paces;
    }
    return *pace_;
  }

  // Where copies are made: through the ring, where several may be made at once here.
  copy_medium medium() {
    const file_system_kind& seen = kind();  // and plain_device_ with it
    const std::span<const run_folder> folders =
        at_once() ? std::span<const run_folder>(run_folders_) : std::span<const run_folder>();
    return {dir_.get(), plain_device_, &pace(), folders, seen};
  }

  // Whether copies are made at once here (on a share, where the system can, once the run's
  // folders are made), decided once a run. Not where others can rename the folder's entries: the
  // server resolves each path, and a run folder renamed away and a link put in its place would
  // have the temporaries made wherever the link leads.
  bool at_once() {
    if (!at_once_) {
      const std::size_t folders = run_folders_within_budget(run_folders_at_once);
      at_once_ = kind().network_share && !others_rename_entries_ && folders > 0 &&
                 native_can_make_calls_at_once() &&
                 make_run_folders(dir_.get(), folders, run_folders_);
    }
    return *at_once_;
  }

  unique_fd dir_;
  std::optional<bool> at_once_;
  std::vector<run_folder> run_folders_;
  // Temporary names left in run folders by the partners named since the names were last flushed.
  std::vector<name_in_run_folder> names_to_remove_;
  // The ways of naming the file system refused for the run.
  ways_refused refused_;
  std::optional<file_system_kind> kind_;
  // The device of the directory's file system where it is no pseudo file system (open_source): a
  // source on it needs no look of its own (kind).
  std::optional<dev_t> plain_device_;
  // Whether anyone but this run's user may rename the folder's entries (kind).
  bool others_rename_entries_ = true;
  // The last partner named since the directory's entries were last flushed.
  std::string last_named_;
  std::optional<copy_pace> pace_;
};

}  // namespace

std::unique_ptr<folder> open_folder(const std::string& path) {
  unique_fd dir = open_directory(path);
  if (!dir) return nullptr;
  return std::make_unique<posix_folder>(std::move(dir));
}
