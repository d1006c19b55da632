#pragma once

#include <cstdio>
#include <string>

#include "credit_line.h"

// Writes one error message in the programs' form: the text, a newline, the credit line and a
// newline, on standard error.
inline void write_error(const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", text.c_str(), credit_line);
}
