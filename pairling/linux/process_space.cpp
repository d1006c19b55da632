#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "pairling/posix/native.h"

// Linux: a machine's processes are those of one boot and one PID namespace (a container has one
// of its own), as /proc tells them.

namespace {

// The identity of this boot, which no other boot and no other machine shares.
bool read_boot_id(std::string& id) {
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  ssize_t n = -1;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  id.assign(text, static_cast<std::size_t>(n));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return !id.empty();
}

}  // namespace

std::optional<std::string> native_process_space() {
  // /proc/self is missing where /proc is not mounted, or is another namespace's that cannot see
  // this process: then nothing tells which processes a PID names.
  struct stat pid_namespace;
  std::string boot;
  if (stat("/proc/self/ns/pid", &pid_namespace) != 0 || !read_boot_id(boot)) return std::nullopt;
  return boot + ' ' + std::to_string(pid_namespace.st_dev) + ' ' +
         std::to_string(pid_namespace.st_ino);
}
