#include "discprobe/identifier.h"

namespace {

struct edition {
  std::string_view identifier;
  int status;
};

// Tried in this order; the identifiers differ only in the region letter.
constexpr edition editions[] = {
    {"RMCJ01", status_japan},
    {"RMCE01", status_america},
    {"RMCP01", status_europe},
};

}  // namespace

int classify_identifier(std::string_view head) {
  for (const edition& e : editions) {
    if (head == e.identifier) return e.status;
  }
  return status_unrecognised;
}
