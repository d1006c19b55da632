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

// text with each control character, and each byte that is not part of valid UTF-8, shown as '?',
// as ls shows names on a terminal: the C0 controls and DEL, and the C1 controls in their UTF-8
// form (U+0080 to U+009F), which a terminal would otherwise obey (a newline forging a line, an
// escape sequence acting on the terminal), and stray bytes, which some terminals take for C1
// controls (0x9b for an escape sequence).
inline std::string with_controls_shown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool control =
        length == 1 ? byte < 0x20 || byte == 0x7f
                    : length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || control) {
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
