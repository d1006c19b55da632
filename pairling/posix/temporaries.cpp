#include "pairling/posix/temporaries.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/posix/copy.h"
#include "pairling/posix/native.h"
#include "pairling/posix/permissions.h"
#include "pairling/posix/refusals.h"
#include "pairling/posix/watched_temporaries.h"
#include "pairling/temporary_name.h"

temporary::temporary(int dir, int file, std::string temp_name, int folder)
    : dir_fd(dir), folder_fd(folder), fd(file), name(std::move(temp_name)), mark(-1) {
  if (!name.empty()) mark = watch_temporary(dir_fd, fd.get(), name);
}

temporary::~temporary() {
  // Closed first: some network file systems' clients write a file on its close, and would bring
  // back one removed while still open.
  temporary_closed(mark);
  if (fd) fd.close_checked();
  if (!name.empty()) remove_own_entry(dir_fd, name.c_str(), 0);
  forget_temporary(mark);
}

namespace {

// Whether a removal asked for again failed again: the file system's answer for the run (a share
// whose server has gone answers each call only once its client gives up on it).
bool asked_again_in_vain = false;

}  // namespace

bool remove_own_entry_again(int dir_fd, const char* name, int flags, int error) {
  if (error == ENOENT) return true;
  if (!removal_may_go_through_again(error) || asked_again_in_vain) return false;
  if (unlinkat(dir_fd, name, flags) == 0 || errno == ENOENT) return true;
  asked_again_in_vain = true;
  return false;
}

bool remove_own_entry(int dir_fd, const char* name, int flags) {
  return unlinkat(dir_fd, name, flags) == 0 || remove_own_entry_again(dir_fd, name, flags, errno);
}

void temporary::name_gone() {
  name.clear();
  forget_temporary(mark);
  mark = -1;
}

namespace {

// 64 bits nobody can guess; none where the system gives none.
std::optional<std::uint64_t> random_bits() {
  std::uint64_t random = 0;
  if (getentropy(&random, sizeof random) != 0) return std::nullopt;
  return random;
}

}  // namespace

const std::string& this_host_mark() {
  static const std::string mark = [] {
    char name[256] = {};
    // Without a name, every machine is the same one: its temporaries are never taken for a
    // dead run's unless that run's process is gone here.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::optional<std::string> identity = native_process_space();
    if (!identity) {
      // Nothing tells which processes this run's PID is among: a mark of its own, so that no
      // run takes its temporaries for a dead run's until they are left unchanged for a day.
      const std::uint64_t random =
          random_bits().value_or(static_cast<std::uint64_t>(std::time(nullptr)));
      identity = "run " + std::to_string(getpid()) + ' ' + std::to_string(random);
    }
    return host_mark(identity->empty() ? std::string(name) : name + ('\0' + *identity));
  }();
  return mark;
}

std::string fresh_temporary_name() {
  const std::optional<std::uint64_t> random = random_bits();
  if (!random) return std::string();
  return temporary_name(this_host_mark(), static_cast<std::uint64_t>(getpid()), *random);
}

std::unique_ptr<temporary> make_temporary(int dir_fd, mode_t mode) {
  int fd = -1;
  if (const std::optional<bool> made = served(native_make_unnamed_file(dir_fd, mode, fd))) {
    return *made ? std::make_unique<temporary>(dir_fd, fd, std::string(), dir_fd) : nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fresh_temporary_name();
    if (name.empty()) return nullptr;
    // Made and marked for an interruption in one step, so that an interruption cannot leave it.
    const interruptions_held held;
    const int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<temporary>(dir_fd, fd, std::move(name), dir_fd);
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

std::size_t make_temporaries_at_once(int dir_fd, std::span<const run_folder> folders,
                                     std::span<copy_in_hand> copies) {
  std::vector<std::string> names;
  names.reserve(copies.size());  // never moved: the creations point into them
  std::vector<call_at_once> creations;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    names.push_back(fresh_temporary_name());
    if (names.back().empty()) break;
    creations.push_back({.kind = call_kind::open_at,
                         .fd = folders[i % folders.size()].fd.get(),
                         .path = names[i].c_str(),
                         .flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                         .mode = creation_mode(copies[i].kept)});
  }
  // The files of one folder are made one after another whatever is asked at once: asked for in
  // rounds of one a folder, as long in all, an interruption waits for one round alone.
  std::size_t made = 0;
  for (std::size_t round = 0; round < creations.size() && made == round; round += folders.size()) {
    const std::size_t end = std::min(creations.size(), round + folders.size());
    // Made and marked for an interruption in one step, so that an interruption cannot leave one.
    const interruptions_held held;
    native_make_calls_at_once(std::span(creations).subspan(round, end - round));
    for (std::size_t i = round; i < end; ++i) {
      if (creations[i].result < 0) continue;
      copies[i].out = std::make_unique<temporary>(
          creations[i].fd, static_cast<int>(creations[i].result), std::move(names[i]), dir_fd);
      if (made == i) ++made;
    }
  }
  return made;
}

namespace {

// The descriptors the process may hold, where they are bounded.
std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// What a run holds besides its copies and run folders: the standard three, the folder, the
// ring, and a source's walk through its links.
constexpr std::size_t descriptors_kept = 8;

}  // namespace

std::size_t temporaries_at_once() {
  // Each temporary holds a descriptor until it is named.
  const std::optional<std::size_t> limit = descriptor_limit();
  if (!limit) return most_temporaries;
  return std::clamp<std::size_t>(*limit / 4, 1, most_temporaries);
}

std::size_t run_folders_within_budget(std::size_t most) {
  const std::optional<std::size_t> limit = descriptor_limit();
  if (!limit) return most;
  // An eighth of what the run does not keep: with a quarter held by copies, and three
  // descriptors for each of a quarter of those under way at once, the whole is within the limit.
  return std::min(most, *limit > descriptors_kept ? (*limit - descriptors_kept) / 8 : 0);
}
