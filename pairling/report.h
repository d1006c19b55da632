#pragma once

#include <string>

// pairling's report on standard output: a line for each partner made, then a summary. Each line
// is written, and flushed, at once. These return false, having written the error message, when
// the line cannot be written.

// "PARTNER has been copied from SOURCE", the names shown as standard output shows them.
bool report_copy(const std::string& partner, const std::string& source);

// "N szs files have been copied."
bool report_summary(int copied);
