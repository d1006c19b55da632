#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/past_a_lease.h"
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

std::FILE* open_for_reading(const std::string& path) {
  // Only a regular file can be held by a lease; anything else opens as it always has (a FIFO
  // waits for its writer, which a non-blocking open would not).
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::fopen(path.c_str(), "rb");
  }
  int fd = -1;
  // About a second for the one file opened so.
  lease_wait wait{1'000'000'000};
  if (!again_past_a_lease(
          wait,
          [&] {
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            return fd >= 0;
          },
          [] {})) {
    return nullptr;
  }
  // O_NONBLOCK has done its part; no read is to meet it. It is the one flag F_SETFL changes that
  // the open set.
  std::FILE* file = fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) close(fd);
  return file;
}
