#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One argument as Windows' parser reads it from a command line, and the span of the line it was
// read from.
struct command_word {
  std::string text;
  std::size_t begin;
  std::size_t end;
};

// The arguments of line, a whole command line (UTF-8), after the program's name, split by the C
// runtime's rules ("Parsing C command-line arguments"): blanks separate them; a double quote
// opens or closes a quoted part, whose blanks belong to the argument, and two in one stand for a
// literal quote; 2n backslashes before a quote give n and the quote its meaning, 2n+1 give n and
// a literal quote; other backslashes are themselves.
inline std::vector<command_word> split_command_line(std::string_view line) {
  const auto blank = [&](std::size_t i) { return line[i] == ' ' || line[i] == '\t'; };
  std::size_t i = 0;
  // The program's name ends at its closing quote, or at a blank; backslashes there are literal.
  if (!line.empty() && line[0] == '"') {
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && !blank(i)) ++i;
  }
  std::vector<command_word> words;
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i == line.size()) return words;
    command_word word{{}, i, i};
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        const std::size_t run_start = i;
        while (i < line.size() && line[i] == '\\') ++i;
        const std::size_t backslashes = i - run_start;
        const bool quote_follows = i < line.size() && line[i] == '"';
        word.text.append(quote_follows ? backslashes / 2 : backslashes, '\\');
        if (quote_follows && backslashes % 2 == 1) {
          word.text += '"';
          ++i;
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word.text += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.text += line[i++];
      }
    }
    word.end = i;
    words.push_back(std::move(word));
  }
}

// The arguments as a Windows user meant them, from the whole command line (GetCommandLineW, as
// UTF-8). A double quote is never part of a path, so one that reaches an argument was meant
// otherwise:
// - "DIR\" as batch files pass "%~dp0", and "F:\", reach the program as DIR" (the backslash
//   escaping the quote, the quoted part left open to take in what follows): the first quote
//   stands for that backslash, and ends the argument.
// - A path pasted with its quotes, which PowerShell or Python hand over escaped (\"F:\My
//   Tracks\"), reaches it as "F:\My and Tracks" (or "F:\My Tracks" in one): the leading quote
//   and its closing one are dropped, and what lies between them is the path, exactly as the
//   line holds it, blanks and all. One with no closing quote ends with the line.
// What is left may be nothing, which is then no folder.
inline std::vector<std::string> arguments_as_meant(std::string_view command_line) {
  const std::vector<command_word> words = split_command_line(command_line);
  std::vector<std::string> arguments;
  if (words.empty()) return arguments;
  std::size_t next = 0;
  if (words.front().text.starts_with('"')) {
    std::string path = words.front().text.substr(1);
    next = 1;
    while (path.find('"') == std::string::npos && next < words.size()) {
      // The blanks between two words are the user's, as many as were typed.
      path += command_line.substr(words[next - 1].end, words[next].begin - words[next - 1].end);
      path += words[next++].text;
    }
    if (const std::size_t quote = path.find('"'); quote != std::string::npos) path.resize(quote);
    arguments.push_back(std::move(path));
  }
  for (; next < words.size(); ++next) {
    std::string argument = words[next].text;
    if (const std::size_t quote = argument.find('"'); quote != std::string::npos) {
      argument.resize(quote);
      argument += '\\';
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}
