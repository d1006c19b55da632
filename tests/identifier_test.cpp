#include "discprobe/identifier.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::string_view_literals;

TEST(ClassifyIdentifier, TableOfHeads) {
  struct row {
    std::string_view head;
    int status;
  };
  const row rows[] = {
      {"RMCJ01"sv, status_japan},
      {"RMCE01"sv, status_america},
      {"RMCP01"sv, status_europe},
      {"rmce01"sv, status_unrecognised},
      {"RMCK01"sv, status_unrecognised},
      {"RMCE02"sv, status_unrecognised},
      {"RMCE0"sv, status_unrecognised},
      {""sv, status_unrecognised},
      {"RMC\0"
       "01"sv,
       status_unrecognised},
      {"RMCE0\0"sv, status_unrecognised},
  };
  for (const row& r : rows) {
    EXPECT_EQ(classify_identifier(r.head), r.status) << "head of " << r.head.size() << " bytes";
  }
}
