#pragma once

#include <string>
#include <string_view>

// text with each control character shown as '?', as ls shows names on a terminal: the C0 controls
// and DEL, and the C1 controls in their UTF-8 form (U+0080 to U+009F), which a terminal would
// otherwise obey (a newline forging a line, an escape sequence acting on the terminal).
inline std::string with_controls_shown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      shown += '?';
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      shown += '?';
      ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}
