#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The arguments as a Windows user meant them, from those Windows' parser gave (after the
// program's name). A double quote is never part of a path, so one that reaches an argument was
// meant otherwise:
// - "DIR\" as batch files pass "%~dp0", and "F:\", reach the program as DIR" (the backslash
//   escaping the quote, the quoted part left open to take in what follows): the first quote
//   stands for that backslash, and ends the argument.
// - A path pasted with its quotes, which PowerShell or Python hand over escaped (\"F:\My
//   Tracks\"), reaches it as "F:\My and Tracks" (or "F:\My Tracks" in one): the leading quote
//   and its closing one are dropped, and the words between them, cut apart at their blanks, are
//   one path again. One with no closing quote ends with the arguments.
// What is left may be nothing, which is then no folder.
inline std::vector<std::string> arguments_as_meant(std::vector<std::string> parsed) {
  if (parsed.empty()) return parsed;
  std::string& first = parsed.front();
  if (first.starts_with('"')) {
    first.erase(0, 1);
    std::size_t taken = 1;
    while (first.find('"') == std::string::npos && taken < parsed.size()) {
      first += ' ';
      first += parsed[taken++];
    }
    if (const std::size_t quote = first.find('"'); quote != std::string::npos) first.resize(quote);
    parsed.erase(parsed.begin() + 1, parsed.begin() + static_cast<std::ptrdiff_t>(taken));
    return parsed;
  }
  for (std::string& argument : parsed) {
    if (const std::size_t quote = argument.find('"'); quote != std::string::npos) {
      argument.resize(quote);
      argument += '\\';
    }
  }
  return parsed;
}
