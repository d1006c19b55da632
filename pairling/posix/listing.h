#pragma once

#include <string>
#include <vector>

#include "pairling/posix/unique_fd.h"

// The folder's directory: opening it, listing it, looking a name up.

// Opens the directory at path as given. Returns no descriptor where it cannot.
unique_fd open_directory(const std::string& path);

// folder::read_names, of the directory dir_fd.
bool read_entry_names(int dir_fd, std::vector<std::string>& names);

// folder::name_taken, in the directory dir_fd.
bool name_taken(int dir_fd, const std::string& name);
