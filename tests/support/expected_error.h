#pragma once

#include <string>

#include "credit_line.h"

// What a program writes on standard error for the message text.
inline std::string expected_error(const std::string& text) {
  return text + "\n" + credit_line + "\n";
}
