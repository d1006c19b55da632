#pragma once

#include <cstdio>
#include <string>

#include "common/system.h"
#include "credit_line.h"

// Writes one error message in the programs' form: the text, a newline, the credit line and a
// newline, on standard error.
inline void write_error(const std::string& text) {
  write_text(stderr, text + "\n" + credit_line + "\n");
}
