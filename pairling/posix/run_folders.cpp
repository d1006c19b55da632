#include "pairling/posix/run_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "pairling/interruption.h"
#include "pairling/posix/native.h"
#include "pairling/posix/temporaries.h"
#include "pairling/posix/watched_temporaries.h"

namespace {

// Asks again, one at a time, for the removals made at once that failed but may go through.
void remove_again_where_failed(std::span<const call_at_once> removals) {
  for (const call_at_once& removal : removals) {
    if (removal.result < 0) {
      remove_own_entry_again(removal.fd, removal.path,
                             removal.kind == call_kind::remove_folder_at ? AT_REMOVEDIR : 0,
                             static_cast<int>(-removal.result));
    }
  }
}

// Appends the removals of names to calls; they live as long as names.
void add_removals(const std::vector<name_in_run_folder>& names, std::vector<call_at_once>& calls) {
  for (const auto& [folder_fd, name] : names) {
    calls.push_back({.kind = call_kind::remove_at, .fd = folder_fd, .path = name.c_str()});
  }
}

// Makes calls and the removals of names all at once, and empties names: the first call's result
// (a descriptor or 0), or -1 with errno.
int made_while_removing_names(std::vector<call_at_once> calls,
                              std::vector<name_in_run_folder>& names) {
  const std::size_t own = calls.size();
  add_removals(names, calls);
  native_make_calls_at_once(calls);
  remove_again_where_failed(std::span(calls).subspan(own));
  names.clear();
  if (calls.front().result >= 0) return static_cast<int>(calls.front().result);
  errno = static_cast<int>(-calls.front().result);
  return -1;
}

}  // namespace

bool make_run_folders(int dir_fd, std::size_t count, std::vector<run_folder>& folders) {
  std::vector<run_folder> made(count);
  std::vector<call_at_once> calls;
  std::vector<call_at_once> opens;
  for (run_folder& folder : made) {
    folder.name = fresh_temporary_name();
    if (folder.name.empty()) return false;
    // Nobody else's to look into: the copies in it grant nobody more than their sources.
    calls.push_back({.kind = call_kind::make_folder_at,
                     .fd = dir_fd,
                     .path = folder.name.c_str(),
                     .mode = S_IRWXU});
    opens.push_back({.kind = call_kind::open_at,
                     .fd = dir_fd,
                     .path = folder.name.c_str(),
                     .flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW});
  }
  // Folders made in one folder are made one after another whatever is asked at once: asked for
  // one at a time, as long in all, an interruption waits for one alone.
  for (std::size_t i = 0; i < made.size(); ++i) {
    // Made and marked for an interruption in one step.
    const interruptions_held held;
    native_make_calls_at_once(std::span(calls).subspan(i, 1));
    if (calls[i].result == 0) made[i].mark = watch_run_folder(dir_fd, made[i].name);
  }
  native_make_calls_at_once(opens);
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (calls[i].result != 0) {
      // A share's server may have made it and failed only its answer: the name is this run's
      // alone, and only an empty folder goes.
      if (calls[i].result != -EEXIST) remove_own_entry(dir_fd, made[i].name.c_str(), AT_REMOVEDIR);
      continue;
    }
    run_folder& folder = made[i];
    if (opens[i].result >= 0) folder.fd = unique_fd(static_cast<int>(opens[i].result));
    // The folder made, not one swapped in for it meanwhile: a link is not opened, and another
    // user's folder is not written into.
    struct stat info;
    if (folder.fd && fstat(folder.fd.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == geteuid()) {
      folders.push_back(std::move(folder));
      continue;
    }
    // Removed by its name, opened or not: only an empty folder goes, and a link never.
    const interruptions_held held;
    folder.fd = unique_fd();
    remove_own_entry(dir_fd, folder.name.c_str(), AT_REMOVEDIR);
    forget_temporary(folder.mark);
  }
  return !folders.empty();
}

void remove_names_at_once(std::vector<name_in_run_folder>& names) {
  std::vector<call_at_once> calls;
  calls.reserve(names.size());
  add_removals(names, calls);
  native_make_calls_at_once(calls);
  remove_again_where_failed(calls);
  names.clear();
}

int link_while_removing_names(int held, int dir_fd, const char* target,
                              const name_in_run_folder& own,
                              std::vector<name_in_run_folder>& names) {
  // The link holds the folder's lock, the removals their run folders': neither waits for the
  // other, and the removals cost the run no round trip of their own. The file's own temporary
  // name, looked at meanwhile, is looked up afresh by no removal of it soon after (on sshfs the
  // last of a batch's, a round trip after its link).
  return made_while_removing_names(
      {{.kind = call_kind::link_held, .fd = held, .path = target, .to_fd = dir_fd},
       {.kind = call_kind::look_at, .fd = own.first, .path = own.second.c_str()}},
      names);
}

int open_while_removing_names(int dir_fd, const char* name, int flags,
                              std::vector<name_in_run_folder>& names) {
  return made_while_removing_names(
      {{.kind = call_kind::open_at, .fd = dir_fd, .path = name, .flags = flags}}, names);
}

void remove_run_folders(int dir_fd, std::vector<run_folder>& folders) {
  std::vector<call_at_once> looks;
  std::vector<call_at_once> calls;
  looks.reserve(folders.size());
  calls.reserve(folders.size());
  for (run_folder& folder : folders) {
    folder.fd = unique_fd();
    looks.push_back({.kind = call_kind::look_at, .fd = dir_fd, .path = folder.name.c_str()});
    calls.push_back(
        {.kind = call_kind::remove_folder_at, .fd = dir_fd, .path = folder.name.c_str()});
  }
  // The removals take the folder's lock one after another, and each first looks its folder up
  // again where the client's last look at it has grown old (on sshfs, a round trip under the
  // lock); the looks, asked for at once, share the lock and leave each removal one round trip.
  native_make_calls_at_once(looks);
  const interruptions_held held;
  native_make_calls_at_once(calls);
  remove_again_where_failed(calls);
  for (const run_folder& folder : folders) forget_temporary(folder.mark);
  folders.clear();
}
