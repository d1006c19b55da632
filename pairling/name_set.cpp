#include "pairling/name_set.h"

#include <bit>
#include <functional>

namespace {

// The table is kept at most half full, so that a probe meets a free slot soon.
std::size_t slots_for(std::size_t names) { return std::bit_ceil(names * 2 + 16); }

}  // namespace

name_set::name_set(std::size_t expected) : slots_(slots_for(expected)) {}

std::size_t name_set::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(name)&mask;
  while (slots_[slot].data() != nullptr && slots_[slot] != name) slot = (slot + 1) & mask;
  return slot;
}

void name_set::insert(std::string_view name) {
  // An empty name still needs a non-null pointer to tell its slot from a free one.
  if (name.data() == nullptr) name = "";
  if ((held_ + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slot_of(name);
  if (slots_[slot].data() != nullptr) return;
  slots_[slot] = name;
  ++held_;
}

bool name_set::contains(std::string_view name) const {
  if (name.data() == nullptr) name = "";
  return slots_[slot_of(name)].data() != nullptr;
}

void name_set::grow() {
  std::vector<std::string_view> old(slots_for(slots_.size()));
  old.swap(slots_);
  held_ = 0;
  for (std::string_view name : old) {
    if (name.data() != nullptr) insert(name);
  }
}
