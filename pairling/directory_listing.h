#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pairling/folder.h"

// The longest entry name pairling accepts, in bytes, but for partners: a partner of a source of
// that length is two bytes longer, and a directory pairling made must stay one it accepts.
inline constexpr std::size_t longest_name = 62;
inline constexpr std::size_t longest_partner_name = longest_name + 2;

// Whether pairling accepts an entry named name.
bool is_acceptable_name(std::string_view name);

// Opens the directory at path as a folder and fills name_list with the names of all its entries
// except "." and "..", in the system's order. Returns null, having written the error message,
// when path cannot be read as a directory or a name is not acceptable.
std::unique_ptr<folder> list_directory(const std::string& path,
                                       std::vector<std::string>& name_list);
