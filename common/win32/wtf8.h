#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/terminal_text.h"

// Names on Windows are UTF-16 that need not be valid: a surrogate may stand alone. They travel
// through the programs as UTF-8, with each lone surrogate written as the three bytes its code
// point would take (the encoding known as WTF-8), so that every name converts back exactly.

// units as UTF-8, each lone surrogate in three bytes.
inline std::string wtf8_from_utf16(std::u16string_view units) {
  std::string text;
  // A lead byte that tells how many follow, then six bits a byte.
  const auto put = [&](char32_t c) {
    constexpr unsigned char lead_marks[] = {0, 0xc0, 0xe0, 0xf0};
    const int following = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    text += static_cast<char>(lead_marks[following] | (c >> (6 * following)));
    for (int i = following - 1; i >= 0; --i) {
      text += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3f));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      put(0x10000 + ((unit - 0xd800) << 10) + (units[++i] - 0xdc00));
    } else {
      put(unit);
    }
  }
  return text;
}

// text, UTF-8 with lone surrogates as wtf8_from_utf16 writes them, as UTF-16; each byte that
// belongs to no sequence becomes U+FFFD.
inline std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string units;
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(text[i] & 0xff); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    std::size_t length = utf8_sequence_length(rest);
    const bool surrogate = length == 0 && rest.size() >= 3 && byte(i) == 0xed &&
                           byte(i + 1) >= 0xa0 && byte(i + 1) <= 0xbf && byte(i + 2) >= 0x80 &&
                           byte(i + 2) <= 0xbf;
    if (surrogate) length = 3;
    if (length == 0) {
      units += u'\ufffd';
      ++i;
      continue;
    }
    const char32_t c = code_point(rest, length);
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      units += static_cast<char16_t>(c);
    }
    i += length;
  }
  return units;
}
