#include "discprobe/identifier.h"

namespace {

struct edition {
  std::string_view identifier;
  int status;
  std::string_view region;
};

// Tried in this order; the identifiers differ only in the region letter.
constexpr edition editions[] = {
    {"RMCJ01", status_japan, "Japanese"},
    {"RMCE01", status_america, "American"},
    {"RMCP01", status_europe, "European"},
};

}  // namespace

int classify_identifier(std::string_view head) {
  for (const edition& e : editions) {
    if (head == e.identifier) return e.status;
  }
  return status_unrecognised;
}

std::string status_in_words(int status) {
  std::string words = status == status_cannot_open ? "The image could not be read"
                                                   : "The image holds none of the three editions";
  for (const edition& e : editions) {
    if (status == e.status) words = "The image holds the " + std::string(e.region) + " edition";
  }
  return words + " (exit status " + std::to_string(status) + ").";
}
