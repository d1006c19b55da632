#include "pairling/report.h"

#include <cstdio>
#include <string_view>

#include "common/error_message.h"
#include "common/system.h"
#include "common/terminal_text.h"

namespace {

bool report(std::string_view text) {
  if (write_text(stdout, text)) return true;
  write_error("error: cannot write to standard output");
  return false;
}

}  // namespace

bool report_copy(const std::string& partner, const std::string& source) {
  return report(shown(partner, stdout) + " has been copied from " + shown(source, stdout) + "\n");
}

bool report_summary(int copied) {
  return report(std::to_string(copied) + " szs files have been copied.\n");
}
