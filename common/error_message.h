#pragma once

#include <cstdio>
#include <string_view>

#include "common/system.h"
#include "credit_line.h"

// Writes one error message in the programs' form: the text, a newline, the credit line and a
// newline, on standard error. It allocates no memory, so that it can tell of running out.
inline void write_error(std::string_view text) {
  write_text(stderr, text);
  write_text(stderr, "\n");
  write_text(stderr, credit_line);
  write_text(stderr, "\n");
}
