#pragma once

// What a Windows console program knows of its console as it ends.
struct console_state {
  unsigned long processes_attached;  // the processes that share the console, itself included
  bool window_visible;               // the console has a window, and it is shown
  bool window_minimized;             // started minimized or hidden (start /min), or minimized now
  bool input_is_console;
  bool output_is_console;
};

// Whether a program ending should wait for a key before its console window closes: only when the
// console is its own (Explorer started it, or a folder was dropped on it) and a person sees it and
// can answer. Never when a prompt or a script shares the console, a stream is redirected, or the
// window is hidden or minimized, so that nothing that starts the program unattended can hang on
// it.
inline bool waits_for_a_key(const console_state& console) {
  return console.processes_attached == 1 && console.window_visible && !console.window_minimized &&
         console.input_is_console && console.output_is_console;
}
