#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// A set of names viewed, not copied: the names it holds must outlive it. Made for a listing's
// hundreds of thousands of names, where a sorted copy of them all cost more than reading them.
class name_set {
 public:
  // An empty set with room for expected names before it grows.
  explicit name_set(std::size_t expected);

  // Adds name; a name held already stays once.
  void insert(std::string_view name);

  // Whether the set holds name.
  bool contains(std::string_view name) const;

 private:
  void grow();
  std::size_t slot_of(std::string_view name) const;

  // Open addressing, probed in turn; a slot whose data() is null is free.
  std::vector<std::string_view> slots_;
  std::size_t held_ = 0;
};
