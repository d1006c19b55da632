#include <cstdio>
#include <string>
#include <vector>

#include "common/error_message.h"
#include "common/system.h"
#include "pairling/copy_pass.h"
#include "pairling/directory_listing.h"

namespace {

constexpr int status_success = 0;
constexpr int status_failure = -1;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (arguments.empty()) {
    write_error("error: no argument");
    return status_failure;
  }
  std::vector<std::string> name_list;
  const directory_handle dir = list_directory(arguments[0], name_list);
  if (!dir) return status_failure;
  int copied = 0;
  if (!make_partners(*dir, choose_partners_to_make(name_list), copied)) return status_failure;
  write_text(stdout, std::to_string(copied) + " szs files have been copied.\n");
  return status_success;
}
