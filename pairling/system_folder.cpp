#include <vector>

#include "pairling/file_system.h"
#include "pairling/folder.h"

namespace {

struct system_copy final : held_copy {
  explicit system_copy(pending_copy_handle made) : pending(std::move(made)) {}
  pending_copy_handle pending;
};

pending_copy& pending_of(const held_copy& copy) {
  return *static_cast<const system_copy&>(copy).pending;
}

class system_directory final : public folder {
 public:
  explicit system_directory(open_directory& dir) : dir_(dir) {}

  bool name_taken(const std::string& name) override { return ::name_taken(dir_, name); }

  std::size_t copies_at_once() override { return pending_copies_at_once(); }

  copy_start copy(const std::string& source, std::uint64_t room, held_copy_handle& copy,
                  std::uint64_t& size) override {
    pending_copy_handle made;
    const copy_start start = copy_to_temporary(dir_, source, room, made, size);
    if (made) copy = std::make_unique<system_copy>(std::move(made));
    return start;
  }

  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point deadline, std::size_t& durable) override {
    std::vector<pending_copy*> copies;
    copies.reserve(batch.size());
    for (const held_copy_handle& copy : batch) copies.push_back(&pending_of(*copy));
    return ::make_durable(dir_, copies, deadline, durable);
  }

  copy_outcome name(held_copy& copy, const std::string& target) override {
    return publish(dir_, pending_of(copy), target);
  }

  bool make_names_durable() override { return ::make_names_durable(dir_); }

  void remove_leftover(const std::string& name) override { ::remove_leftover(dir_, name); }

 private:
  open_directory& dir_;
};

}  // namespace

std::unique_ptr<folder> system_folder(open_directory& dir) {
  return std::make_unique<system_directory>(dir);
}
