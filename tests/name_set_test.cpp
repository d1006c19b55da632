#include "pairling/name_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

TEST(NameSet, HoldsWhatWasAddedAndNothingElse) {
  struct row {
    std::size_t expected;             // the room asked for at first
    std::vector<std::string> added;   // in this order, repeats allowed
    std::vector<std::string> absent;  // names it must not hold
  };
  std::vector<std::string> many;
  many.reserve(5000);
  for (int i = 0; i < 5000; ++i) many.push_back(std::string(1, 'a').append(std::to_string(i)));
  const row rows[] = {
      {0, {}, {"", "a"}},
      {0, {""}, {"a", " "}},
      {1, {"a", "a", "b"}, {"ab", "A", "", "c"}},
      // Names that differ in one byte or in length only, and a byte past ASCII.
      {4, {"a_d", "a_D", "a", "\xe9"}, {"a_", "a_d ", "A_d", "\xe8"}},
      // Far more than the room asked for: the set grows, keeping what it held.
      {2, many, {"a5000", "a-1", "b0", "a"}},
  };
  for (const row& r : rows) {
    name_set set(r.expected);
    for (const std::string& name : r.added) set.insert(name);
    for (const std::string& name : r.added) EXPECT_TRUE(set.contains(name)) << name;
    for (const std::string& name : r.absent) EXPECT_FALSE(set.contains(name)) << name;
  }
}

TEST(NameSet, AnEmptyViewIsTheEmptyName) {
  name_set set(0);
  EXPECT_FALSE(set.contains(std::string_view()));
  set.insert(std::string_view());
  EXPECT_TRUE(set.contains(""));
  EXPECT_FALSE(set.contains("a"));
}
