#include "pairling/posix/source.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/past_a_lease.h"
#include "common/system.h"
#include "common/terminal_text.h"
#include "pairling/interruption.h"
#include "pairling/posix/copy.h"
#include "pairling/posix/native.h"

namespace {

// The most links one walk follows, as many as Linux follows in one path.
constexpr int most_links = 40;

// What the run may still wait for other programs' leases on its sources, in all: about two
// seconds, however many are held, where each could hold it for the system's break time.
lease_wait run_lease_wait{2'000'000'000};

// An entry as one step of a walk met it, held as it was looked at (native_meet_entry).
struct entry_met {
  struct stat info {};
  unique_fd fd;
  std::string target;
};

// Whether two looks found the same file.
bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether two looks at a name found the same link, with the same owner.
bool same_link(const struct stat& one, const struct stat& other) {
  return same_file(one, other) && one.st_uid == other.st_uid &&
         one.st_ctim.tv_sec == other.st_ctim.tv_sec && one.st_ctim.tv_nsec == other.st_ctim.tv_nsec;
}

// native_meet_entry with what POSIX has: the entry is looked at, a link's target is read between
// two looks that must find the same link, and a directory or a regular file is opened without
// following a link. A regular file swapped for a device or a FIFO between the look and the open
// is then opened (never read), which only the system's own way rules out. A directory the user
// may search but not read cannot be held, and ends the walk.
bool meet_entry_portably(int dir_fd, const char* name, entry_met& entry) {
  if (fstatat(dir_fd, name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(entry.info.st_mode)) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dir_fd, name, target, sizeof target);
    struct stat again;
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target ||
        fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(entry.info, again)) {
      errno = EINVAL;
      return false;
    }
    entry.target.assign(target, static_cast<std::size_t>(length));
    return true;
  }
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  if (S_ISDIR(entry.info.st_mode)) {
    flags |= O_DIRECTORY;
  } else if (S_ISREG(entry.info.st_mode)) {
    flags |= O_NONBLOCK | O_NOCTTY;
  } else {
    errno = EINVAL;
    return false;
  }
  entry.fd = unique_fd(openat(dir_fd, name, flags));
  if (!entry.fd) return false;
  // What was opened must be what was looked at: a directory here, a regular file where
  // open_source looks at it once open anyway.
  struct stat opened;
  if (S_ISDIR(entry.info.st_mode) &&
      (fstat(entry.fd.get(), &opened) != 0 || !same_file(entry.info, opened))) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Meets name in dir_fd, the system's own way where it has one.
bool meet_entry(int dir_fd, const std::string& name, entry_met& entry) {
  int fd = -1;
  if (const std::optional<bool> met =
          served(native_meet_entry(dir_fd, name.c_str(), entry.info, fd, entry.target))) {
    if (*met) entry.fd = unique_fd(fd);
    return *met;
  }
  return meet_entry_portably(dir_fd, name.c_str(), entry);
}

// Puts the steps of path in front of those still to walk: "/" first for an absolute one, then its
// components, empty ones included (a path that ends in "/" leads to no regular file).
void walk_first(std::deque<std::string>& to_walk, const std::string& path) {
  std::deque<std::string> steps;
  if (path.starts_with('/')) steps.emplace_back("/");
  std::size_t from = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t end = path.find('/', from);
    steps.push_back(path.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  to_walk.insert(to_walk.begin(), steps.begin(), steps.end());
}

// What a walk met on its way to a regular file.
struct walk_met {
  // The owner of the links met that are not the user's running the program: one user, or none.
  std::optional<std::uint32_t> lender;
  std::optional<struct stat> source_link;  // the source's entry, where it is a link
  struct stat file {};                     // the regular file's, as it was looked at
};

// Opens the regular file that source in dir_fd leads to for reading, walking its path one entry at
// a time from the directory that holds each: every link on the way is held as its target is read,
// so that the link judged is the very link followed, and a directory as it is walked on from.
unique_fd walk_to_regular_file(int dir_fd, const std::string& source, walk_met& seen) {
  std::deque<std::string> to_walk{source};
  unique_fd held;
  int at = dir_fd;
  int links = 0;
  bool first = true;
  while (!to_walk.empty()) {
    const std::string name = std::move(to_walk.front());
    to_walk.pop_front();
    if (name.empty() || name == ".") continue;
    entry_met entry;
    // Where a lease keeps a file from being opened at once, the entry is met afresh: whatever it
    // is by then is what is judged. The run says which source it waits for.
    const bool met = again_past_a_lease(
        run_lease_wait,
        [&] {
          entry = entry_met();
          return meet_entry(at, name, entry);
        },
        [&source] {
          write_text(stderr,
                     "waiting for " + shown(source, stderr) + ", which another program holds\n");
        });
    if (!met) return unique_fd();
    const bool source_entry = std::exchange(first, false);
    if (S_ISLNK(entry.info.st_mode)) {
      if (++links > most_links) return unique_fd();
      if (source_entry) seen.source_link = entry.info;
      if (entry.info.st_uid != geteuid()) {
        // Two other users cannot both own the file.
        if (seen.lender && *seen.lender != entry.info.st_uid) return unique_fd();
        seen.lender = entry.info.st_uid;
      }
      // Its target is walked from the directory that holds it, which is still held.
      walk_first(to_walk, entry.target);
    } else if (S_ISDIR(entry.info.st_mode)) {
      held = std::move(entry.fd);
      at = held.get();
    } else {
      // A regular file: nothing may follow it.
      seen.file = entry.info;
      return to_walk.empty() ? std::move(entry.fd) : unique_fd();
    }
  }
  return unique_fd();
}

// Whether in, open for reading, is the regular file seen, and no pseudo file (not asked on
// plain_device), setting info; clears O_NONBLOCK.
bool opened_as_seen(int in, const struct stat& seen, struct stat& info,
                    std::optional<dev_t> plain_device) {
  // Opened with no flag F_SETFL changes but O_NONBLOCK, which has done its part: cleared, so that
  // no read meets it (a regular file's reads take no notice of it on the file systems tried, but
  // nothing promises so of every share's client).
  return fcntl(in, F_SETFL, 0) == 0 && fstat(in, &info) == 0 && S_ISREG(info.st_mode) &&
         same_file(info, seen) && (info.st_dev == plain_device || !native_is_pseudo_file(in));
}

}  // namespace

bool unchanged_since(int in, const struct stat& seen) {
  struct stat now;
  return fstat(in, &now) == 0 && now.st_size == seen.st_size &&
         now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
}

unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device) {
  walk_met seen;
  unique_fd in = walk_to_regular_file(dir_fd, source, seen);
  if (!in || !opened_as_seen(in.get(), seen.file, info, plain_device)) return unique_fd();
  // Following a link lends nobody else's rights where it is the user's running the program, or
  // the file's owner's: every link on the way.
  if (seen.lender && *seen.lender != info.st_uid) return unique_fd();
  // And source is still the link it was, so that the partner is a copy of what source named.
  struct stat now;
  if (seen.source_link && (fstatat(dir_fd, source.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                           !same_file(now, *seen.source_link))) {
    return unique_fd();
  }
  return in;
}

std::size_t open_sources_at_once(int dir_fd, std::span<const std::string> sources,
                                 std::span<copy_in_hand> copies,
                                 std::optional<dev_t> plain_device) {
  std::vector<call_at_once> holds;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    holds.push_back({.kind = call_kind::hold_entry, .fd = dir_fd, .path = sources[i].c_str()});
  }
  const auto make = [](std::vector<call_at_once>& calls, std::vector<unique_fd>& fds) {
    // An interruption waits for the calls, so that none is under way when temporaries go.
    const interruptions_held held;
    native_make_calls_at_once(calls);
    for (const call_at_once& c : calls) {
      fds.emplace_back(c.result >= 0 ? static_cast<int>(c.result) : -1);
    }
  };
  std::vector<unique_fd> held;
  make(holds, held);
  std::vector<struct stat> seen(copies.size());
  std::vector<call_at_once> opens;
  std::deque<std::string> notes;  // each open's note, where it stays as more are added
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!held[i] || fstat(held[i].get(), &seen[i]) != 0 || !S_ISREG(seen[i].st_mode)) break;
    notes.push_back("waiting for the share's server to open " + shown(sources[i], stderr) + "\n");
    opens.push_back({.kind = call_kind::open_held,
                     .fd = held[i].get(),
                     .flags = O_RDONLY | O_NONBLOCK | O_NOCTTY,
                     .note_if_slow = notes.back().c_str()});
  }
  std::vector<unique_fd> in;
  make(opens, in);
  for (std::size_t i = 0; i < in.size(); ++i) copies[i].in = std::move(in[i]);
  std::size_t end = 0;
  while (end < in.size() && copies[end].in &&
         opened_as_seen(copies[end].in.get(), seen[end], copies[end].info, plain_device)) {
    ++end;
  }
  return end;
}
