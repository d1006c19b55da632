#include "pairling/directory_listing.h"

#include <algorithm>

#include "common/error_message.h"
#include "common/terminal_text.h"
#include "pairling/partner_name.h"

std::unique_ptr<folder> list_directory(const std::string& path,
                                       std::vector<std::string>& name_list) {
  std::unique_ptr<folder> dir = open_folder(path);
  if (!dir || !dir->read_names(name_list)) {
    write_error("error: " + shown(path, stderr) + " is not a directory");
    return nullptr;
  }
  // Every name is checked before anything is copied, so a run refused here changes nothing.
  if (!std::all_of(name_list.begin(), name_list.end(), is_acceptable_name)) {
    write_error("error: file name is too big");
    return nullptr;
  }
  return dir;
}

bool is_acceptable_name(std::string_view name) {
  return name.size() <= longest_name ||
         (name.size() <= longest_partner_name && is_partner_name(name));
}
