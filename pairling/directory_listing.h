#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pairling/file_system.h"

// The longest entry name pairling accepts, in bytes.
inline constexpr std::size_t longest_name = 62;

// Opens the directory at path and fills name_list with the names of all its entries except "."
// and "..", in ascending byte order. Returns null, having written the error message, when path
// cannot be read as a directory or a name is longer than longest_name.
directory_handle list_directory(const std::string& path, std::vector<std::string>& name_list);

// Whether the sorted name_list holds name.
bool file_exists(const std::vector<std::string>& name_list, std::string_view name);
