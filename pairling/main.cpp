#include <cstdio>
#include <string>
#include <vector>

#include "common/error_message.h"
#include "common/system.h"
#include "pairling/directory_listing.h"
#include "pairling/file_system.h"
#include "pairling/partner_name.h"

namespace {

constexpr int status_success = 0;
constexpr int status_failure = -1;

std::string copy_line(const std::string& partner, const std::string& source) {
  std::string line = partner;
  line += " has been copied from ";
  line += source;
  line += '\n';
  return line;
}

// Makes the missing partner of every archive in name_list, in its order, counting each copy in
// copied. Returns false, having written the error message, at the first copy that fails.
bool copy_missing_partners(open_directory& dir, const std::vector<std::string>& name_list,
                           int& copied) {
  for (const std::string& name : name_list) {
    if (!is_archive_name(name) || is_partner_name(name)) continue;
    const std::string partner = partner_name_of(name);
    if (file_exists(name_list, partner)) continue;
    switch (copy_file(dir, name, partner)) {
      case copy_outcome::copied:
        write_text(stdout, copy_line(partner, name));
        ++copied;
        break;
      case copy_outcome::target_exists:
        // Another run made it meanwhile; it is not this run's copy.
        break;
      case copy_outcome::failed:
        write_error("error:fail to copy " + name);
        return false;
    }
  }
  return true;
}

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
  if (!copy_missing_partners(*dir, name_list, copied)) return status_failure;
  write_text(stdout, std::to_string(copied) + " szs files have been copied.\n");
  return status_success;
}
