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

TEST(StatusInWords, TellsAPersonWhatEachStatusMeans) {
  struct row {
    int status;
    const char* words;
  };
  const row rows[] = {
      {status_japan, "The image holds the Japanese edition (exit status 0)."},
      {status_america, "The image holds the American edition (exit status 1)."},
      {status_europe, "The image holds the European edition (exit status 2)."},
      {status_unrecognised, "The image holds none of the three editions (exit status -1)."},
      {status_cannot_open, "The image could not be read (exit status -2)."},
  };
  for (const row& r : rows) EXPECT_EQ(status_in_words(r.status), r.words);
}
