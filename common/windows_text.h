#pragma once

#include <string>
#include <string_view>

// Conversions between the programs' UTF-8 and the UTF-16 of the Windows API, and the path form
// both programs open files by.

// Returns text as UTF-16; invalid UTF-8 turns into replacement characters.
std::wstring to_wide(std::string_view text);

// Returns text as UTF-8; unpaired surrogates turn into replacement characters.
std::string to_utf8(std::wstring_view text);

// Returns the full path of path (UTF-8, relative to the working directory or not) in the form
// that takes paths over 260 characters and keeps names such as "nul.szs" from meaning a device:
// "\\?\C:\...". Returns an empty string when path has no such form.
std::wstring long_path_form(std::string_view path);
