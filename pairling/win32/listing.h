#pragma once

#include <string>
#include <vector>

// The folder's directory: finding it, listing it, looking a name up. A directory is known by its
// prefix, its full "\\?\" path with a trailing separator, to which entry names are appended.

// The prefix of the directory at path. Returns "" where path names no directory.
std::wstring directory_prefix(const std::string& path);

// folder::read_names, of the directory prefix.
bool read_entry_names(const std::wstring& prefix, std::vector<std::string>& names);

// folder::name_taken, in the directory prefix.
bool name_taken(const std::wstring& prefix, const std::string& name);
