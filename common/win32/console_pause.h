#pragma once

#include <algorithm>
#include <string_view>

// What a Windows console program knows, as it ends, of who started it and of its console.
struct console_state {
  bool started_by_shell;             // its parent is the desktop shell (is_desktop_shell)
  unsigned long processes_attached;  // the processes that share the console, itself included
  bool window_visible;               // the console has a window, and it is shown
  bool window_minimized;             // started minimized or hidden (start /min), or minimized now
  bool input_is_console;
  bool output_is_console;
};

// Whether image, a process's file name as the process snapshot gives it, is the desktop shell's:
// explorer.exe, in any letter case.
inline bool is_desktop_shell(std::string_view image) {
  constexpr std::string_view shell = "explorer.exe";
  return std::equal(image.begin(), image.end(), shell.begin(), shell.end(), [](char c, char s) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == s;
  });
}

// Whether a program ending should wait for a key before its console window closes: only when the
// desktop shell started it in a console of its own (a double click, a folder dropped on it, Send
// to) that a person sees and can answer. Never when a prompt or a script shares the console, a
// stream is redirected, the window is hidden or minimized, or anything but the shell started it
// (Task Scheduler, a service, a program with windows of its own, start, cmd, a batch file), so
// that nothing that starts the program unattended can hang on it.
inline bool waits_for_a_key(const console_state& console) {
  return console.started_by_shell && console.processes_attached == 1 && console.window_visible &&
         !console.window_minimized && console.input_is_console && console.output_is_console;
}
