#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/system.h"

// The length of the valid UTF-8 sequence at the start of text (1 to 4), or 0 when text does not
// start with one: a stray continuation byte, a sequence cut short, an overlong form, a surrogate
// or a code point past U+10FFFF.
inline std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char least = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char most = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) least = 0xa0;  // overlong
    if (lead == 0xed) most = 0x9f;   // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) least = 0x90;  // overlong
    if (lead == 0xf4) most = 0x8f;   // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < least || byte(1) > most) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// The code point of the UTF-8 sequence of length bytes at the start of text: a valid one
// (utf8_sequence_length), or a lone surrogate's three bytes (common/win32/wtf8.h).
inline char32_t code_point(std::string_view text, std::size_t length) {
  constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t point = static_cast<unsigned char>(text[0]) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) {
    point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  return point;
}

// Whether point is a format character (Unicode's category Cf, as of Unicode 15) or the line or
// paragraph separator: a terminal shows none of them, but some reorder what follows (U+202E
// shows the rest of a line reversed, "a\u202Eszs.exe" as "aexe.szs") or hide text.
inline bool is_format_character(char32_t point) {
  struct range {
    char32_t first;
    char32_t last;
  };
  static constexpr range ranges[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const range& r : ranges) {
    if (point >= r.first && point <= r.last) return true;
  }
  return false;
}

// text with each control character, each format character, and each byte that is not part of
// valid UTF-8, shown as '?', as ls shows names on a terminal: the C0 controls and DEL, and the C1
// controls in their UTF-8 form (U+0080 to U+009F), which a terminal would otherwise obey (a
// newline forging a line, an escape sequence acting on the terminal); the format characters
// (is_format_character), which would show a name other than it is; and stray bytes, which some
// terminals take for C1 controls (0x9b for an escape sequence).
inline std::string with_controls_shown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    const char32_t point = length == 0 ? 0 : code_point(text.substr(i), length);
    if (length == 0 || point < 0x20 || (point >= 0x7f && point < 0xa0) ||
        is_format_character(point)) {
      shown += '?';
      i += length == 0 ? 1 : length;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}

// text as the reader of stream gets it: on a terminal with its controls shown
// (with_controls_shown), so that a name or an argument can neither forge a line nor command the
// terminal; elsewhere its exact bytes, for scripts.
inline std::string shown(std::string_view text, std::FILE* stream) {
  static const bool output_on_terminal = is_terminal(stdout);
  static const bool errors_on_terminal = is_terminal(stderr);
  const bool on_terminal = stream == stdout ? output_on_terminal : errors_on_terminal;
  return on_terminal ? with_controls_shown(text) : std::string(text);
}
