#include <sys/stat.h>

#include <optional>
#include <string>

#include "pairling/linux/through_proc.h"
#include "pairling/posix/native.h"

// Linux: a machine's processes are those of one boot and one PID namespace (a container has one
// of its own), as /proc tells them.

std::optional<std::string> native_process_space() {
  // /proc/self is missing where /proc is not mounted, or is another namespace's that cannot see
  // this process: then nothing tells which processes a PID names.
  struct stat pid_namespace;
  if (stat("/proc/self/ns/pid", &pid_namespace) != 0) return std::nullopt;
  // The identity of this boot, which no other boot and no other machine shares.
  const std::string boot = read_proc_text("/proc/sys/kernel/random/boot_id").value_or("");
  if (boot.empty()) return std::nullopt;
  return boot + ' ' + std::to_string(pid_namespace.st_dev) + ' ' +
         std::to_string(pid_namespace.st_ino);
}
