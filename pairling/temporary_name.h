#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The names of the temporary files runs copy into where a file cannot be made without a name:
// ".pairling-HOST-PID-RANDOM.tmp", with HOST a mark of the machine (8 hex digits), PID the run's
// process and RANDOM 16 hex digits nobody can guess. A later run can then tell whether the run
// that made one has ended.

// The mark of the machine named host_name.
std::string host_mark(std::string_view host_name);

// This machine's mark: host_mark of its name, and on Windows of its installation's identity too,
// so that two installations of one name (two wine prefixes on one computer) are two machines,
// each with processes of its own; on Linux of its boot and this process's PID namespace, so that
// each container is a machine of its own. Defined by each system's file.
const std::string& this_host_mark();

// The temporary name of the run pid on the machine with the mark host, with random's digits.
std::string temporary_name(std::string_view host, std::uint64_t pid, std::uint64_t random);

// Whether name is a temporary name of that form, and then its host's mark and its run's process.
bool read_temporary_name(std::string_view name, std::string& host, std::uint64_t& pid);
