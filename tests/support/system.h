#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct run_result {
  // The program's exit status as the program returned it: -1 and -2 come back as -1 and -2 on
  // every system, although POSIX shells show them as 255 and 254. A program ended by a signal
  // gives 1000 plus the signal number.
  int status = 0;
  std::string out;
  std::string err;
};

// Runs program with args (the program's own name excluded), with no standard input, in
// working_directory when it is not empty, and waits for it to end.
run_result run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_directory = {});

// Makes a FIFO at path. Returns false where the system has none.
bool make_fifo(const std::filesystem::path& path);
