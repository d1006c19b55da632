#include "pairling/partner_name.h"

bool is_archive_name(std::string_view name) { return name.ends_with(archive_suffix); }

bool is_partner_name(std::string_view name) { return name.ends_with(partner_suffix); }

std::string partner_name_of(std::string_view archive) {
  std::string partner(archive.substr(0, archive.size() - archive_suffix.size()));
  partner += partner_suffix;
  return partner;
}
