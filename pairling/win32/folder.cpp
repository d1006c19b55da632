#include "pairling/folder.h"

#include <memory>
#include <string>
#include <vector>

#include "pairling/win32/open_directory.h"
#include "pairling/win32/pending_copy.h"

// The folder on Windows: a directory known by its full path, and what the run has learnt of it.

namespace {

class windows_folder final : public folder {
 public:
  explicit windows_folder(std::wstring prefix) : prefix_(std::move(prefix)) {}

  bool read_names(std::vector<std::string>& names) override {
    return read_entry_names(prefix_, names);
  }

  bool name_taken(const std::string& name) override { return ::name_taken(prefix_, name); }

  std::size_t copies_at_once() override { return pending_copies_at_once(); }

  copy_start copy(const std::string& source, std::uint64_t room, held_copy_handle& copy,
                  std::uint64_t& size) override {
    return copy_to_temporary(prefix_, source, room, copy, size);
  }

  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point /*deadline*/,
                    std::size_t& durable) override {
    // Each copy was flushed as it was made, so that a failure names its archive.
    durable = batch.size();
    return true;
  }

  copy_outcome name(held_copy& copy, const std::string& target) override {
    return publish(prefix_, static_cast<pending_copy&>(copy), target, links_refused_);
  }

  bool make_names_durable() override { return ::make_names_durable(prefix_); }

  void remove_leftover(const std::string& name) override { ::remove_leftover(prefix_, name); }

 private:
  // The directory's full path in the form that takes long paths and keeps names such as
  // "nul.szs" from meaning a device, with a trailing separator: entry names are appended to it.
  std::wstring prefix_;
  // The file system refuses a second name for a file (FAT, exFAT): partners are named by rename.
  bool links_refused_ = false;
};

}  // namespace

std::unique_ptr<folder> open_folder(const std::string& path) {
  std::wstring prefix = directory_prefix(path);
  if (prefix.empty()) return nullptr;
  return std::make_unique<windows_folder>(std::move(prefix));
}
