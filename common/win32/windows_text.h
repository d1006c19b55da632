#pragma once

#include <string>
#include <string_view>

// Conversions between the programs' UTF-8 and the UTF-16 of the Windows API, and the path form
// both programs open files by.

// Returns text, UTF-8 that may hold lone surrogates (common/win32/wtf8.h), as UTF-16; bytes that
// belong to no sequence turn into replacement characters.
std::wstring to_wide(std::string_view text);

// Returns text as UTF-8, each lone surrogate kept (common/win32/wtf8.h), so that to_wide gives text
// back.
std::string to_utf8(std::wstring_view text);

// Returns the full path of path (UTF-8, relative to the working directory or not) in the form
// that takes paths over 260 characters and keeps names such as "nul.szs" from meaning a device:
// "\\?\C:\...". A path already in that form is taken as given. Returns an empty string when path
// has no such form.
std::wstring long_path_form(std::string_view path);
