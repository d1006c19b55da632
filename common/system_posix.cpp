#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/system.h"

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool write_text(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Open for reading only, so that a write to it fails as a write to a closed stream does.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd != fd && null_fd >= 0) close(null_fd);
  }
}

void keep_console_open_to_be_read(std::string_view /*last_words*/) {
  // A terminal outlives the programs run in it.
}

std::FILE* open_for_reading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }
