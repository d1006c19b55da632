#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/error_message.h"
#include "common/system.h"
#include "pairling/copy_pass.h"
#include "pairling/directory_listing.h"
#include "pairling/folder.h"
#include "pairling/interruption.h"
#include "pairling/report.h"

namespace {

constexpr int status_success = 0;
constexpr int status_failure = -1;

// The whole run: check the argument, list the directory, clear what killed runs left, make the
// missing partners, summarise.
// Returns the exit status.
int pairling(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    write_error("error: no argument");
    return status_failure;
  }
  std::vector<std::string> name_list;
  const std::unique_ptr<folder> dir = list_directory(arguments[0], name_list);
  if (!dir) return status_failure;
  remove_leftovers(*dir, name_list);
  int copied = 0;
  if (!make_partners(*dir, choose_partners_to_make(name_list), copied)) return status_failure;
  if (!report_summary(copied)) return status_failure;
  return status_success;
}

// pairling, or the failure of running out of memory. Returns the exit status.
int pairling_within_memory(const std::vector<std::string>& arguments) {
  try {
    return pairling(arguments);
  } catch (const std::bad_alloc&) {
    // Allocation is all that throws here; the temporaries of the copies in progress are gone by
    // now.
    write_error("error: out of memory");
    return status_failure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  guard_standard_streams();
  handle_interruptions();
  const int status = pairling_within_memory(program_arguments(argc, argv));
  keep_console_open_to_be_read();
  return status;
}
