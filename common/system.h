#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The few services both programs take from the system, one file per system. Text and paths are
// UTF-8 everywhere else in the programs.

// Returns the command-line arguments after the program's name, as UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

// Writes text to stream (standard output or error) and flushes it, so that the text reaches its
// reader at once: to a console as characters, elsewhere as its bytes. Returns false when the write
// fails. A stream the program was started without (Windows: no handle, or an invalid one) takes
// the text and discards it.
bool write_text(std::FILE* stream, std::string_view text);

// Whether stream (standard output or error) is a terminal or console that a person watches.
bool is_terminal(std::FILE* stream);

// Makes sure that no file the program opens takes the place of a closed standard stream: writes
// to a closed one then fail rather than land in that file.
void guard_standard_streams();

// Where the program's console closes as it ends (Windows, when started from Explorer), writes
// last_words as a line of their own (unless empty), says that the window closes, and waits for a
// key, so that the run's outcome can be read. Elsewhere it does nothing.
void keep_console_open_to_be_read(std::string_view last_words = {});

// Opens the file at path for reading, untranslated. Returns null when it cannot be opened, also
// where another program holds a lease on it that it does not give up within about a second.
std::FILE* open_for_reading(const std::string& path);
