#pragma once

#include <string>
#include <string_view>

// Conversions between the programs' UTF-8 and the UTF-16 of the Windows API.

// Returns text as UTF-16; invalid UTF-8 turns into replacement characters.
std::wstring to_wide(std::string_view text);

// Returns text as UTF-8; unpaired surrogates turn into replacement characters.
std::string to_utf8(std::wstring_view text);
