#include "pairling/folder.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairling/posix/fast.h"
#include "pairling/posix/open_directory.h"
#include "pairling/posix/unique_fd.h"

// The folder on POSIX systems: a directory held open, and what the run has learnt of it.

namespace {

class posix_folder final : public folder {
 public:
  explicit posix_folder(unique_fd dir) : dir_(std::move(dir)) {}

  bool read_names(std::vector<std::string>& names) override {
    return read_entry_names(dir_.get(), names);
  }

  bool name_taken(const std::string& name) override { return ::name_taken(dir_.get(), name); }

  std::size_t copies_at_once() override { return pending_copies_at_once(); }

  copy_start copy(const std::string& source, std::uint64_t room, held_copy_handle& copy,
                  std::uint64_t& size) override {
    return copy_to_temporary(dir_.get(), plain_device(), source, room, copy, size);
  }

  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point deadline, std::size_t& durable) override {
    return ::make_durable(dir_.get(), whole_flush_reaches_, batch, deadline, durable);
  }

  copy_outcome name(held_copy& copy, const std::string& target) override {
    const copy_outcome outcome = publish(static_cast<pending_copy&>(copy), target, links_refused_);
    if (outcome == copy_outcome::copied) last_named_ = target;
    return outcome;
  }

  bool make_names_durable() override {
    return ::make_names_durable(dir_.get(), whole_flush_reaches_.value_or(false), last_named_);
  }

  void remove_leftover(const std::string& name) override { ::remove_leftover(dir_.get(), name); }

 private:
  // The device of the directory's file system where it is no pseudo file system, looked at once a
  // run: on a share each look is a round trip.
  std::optional<dev_t> plain_device() {
    if (!device_looked_at_) {
      device_looked_at_ = true;
      struct stat info;
      if (fstat(dir_.get(), &info) == 0 && !fast_is_pseudo_file(dir_.get())) {
        plain_device_ = info.st_dev;
      }
    }
    return plain_device_;
  }

  unique_fd dir_;
  // Whether the file system refused to link a temporary to its partner's name, for a reason that
  // holds for the run: no later copy tries, which on a share saves a round trip each.
  bool links_refused_ = false;
  // The device of the directory's file system once it is known not to be a pseudo file system
  // (open_source): a source on it needs no look of its own.
  std::optional<dev_t> plain_device_;
  bool device_looked_at_ = false;
  // Whether one flush of its whole file system reaches storage, once looked at.
  std::optional<bool> whole_flush_reaches_;
  // The last partner named since the directory's entries were last flushed.
  std::string last_named_;
};

}  // namespace

std::unique_ptr<folder> open_folder(const std::string& path) {
  unique_fd dir = open_directory_at(path);
  if (!dir) return nullptr;
  return std::make_unique<posix_folder>(std::move(dir));
}
