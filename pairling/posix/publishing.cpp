#include "pairling/posix/publishing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pairling/posix/native.h"
#include "pairling/posix/refusals.h"
#include "pairling/posix/run_folders.h"
#include "pairling/posix/watched_temporaries.h"

// Runs do not take turns: publishing never replaces a name, but for the one way that looks before
// it renames, which holds the directory's lock (flock's) for that moment.

namespace {

// Takes the lock of the directory dir_fd for a moment, waiting a second at most. Returns false
// where it could not be had by then, or the file system takes no such lock.
bool lock_for_a_moment(int dir_fd) {
  // Held by another run for no more than a look and a rename; by anyone else, perhaps for ever.
  constexpr int tries = 100;
  constexpr timespec pause{0, 10'000'000};
  for (int i = 0; i < tries; ++i) {
    if (flock(dir_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Lets go of a lock lock_for_a_moment took.
void unlock_after_a_moment(int dir_fd) { flock(dir_fd, LOCK_UN); }

// Renames the temporary file of copy to target where the file system can neither link nor
// rename without replacing: target is looked for first, while the directory's lock keeps other
// runs on this machine from doing the same. Only a run that could not have the lock in time, or
// one on another machine, can in the same instant have its partner replaced (by a copy of the
// same source).
int rename_if_free(temporary& copy, const std::string& target) {
  const bool locked = lock_for_a_moment(copy.folder_fd);
  struct stat info;
  int result = -1;
  if (fstatat(copy.folder_fd, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
  } else if (errno == ENOENT) {
    result = renameat(copy.dir_fd, copy.name.c_str(), copy.folder_fd, target.c_str());
  }
  const int error = errno;
  if (locked) unlock_after_a_moment(copy.folder_fd);
  errno = error;
  return result;
}

// Links the closed temporary file of copy to target, the names in alongside removed meanwhile
// where it is held in a run folder: 0, or -1 with errno.
int link_temporary(const temporary& copy, const std::string& target,
                   std::vector<name_in_run_folder>& alongside) {
  if (copy.held && copy.dir_fd != copy.folder_fd) {
    return link_while_removing_names(copy.held.get(), copy.folder_fd, target.c_str(),
                                     {copy.dir_fd, copy.name}, alongside);
  }
  if (copy.held) return native_link_unnamed_file(copy.held.get(), copy.folder_fd, target.c_str());
  return linkat(copy.dir_fd, copy.name.c_str(), copy.folder_fd, target.c_str(), 0);
}

// Whether found, an entry's look, is the closed temporary file of copy: a link whose answer was
// lost on its way back from a share's server.
bool is_the_copy(const temporary& copy, const struct stat& found) {
  struct stat own;
  const int seen = copy.held ? fstat(copy.held.get(), &own)
                             : fstatat(copy.dir_fd, copy.name.c_str(), &own, AT_SYMLINK_NOFOLLOW);
  return seen == 0 && own.st_dev == found.st_dev && own.st_ino == found.st_ino;
}

// How a call that named a file (0, or -1 with errno) went.
name_outcome outcome_of(int result) {
  if (result == 0) return name_outcome::named;
  return errno == EEXIST ? name_outcome::taken : name_outcome::failed;
}

// Gives the closed temporary file of copy the name target: a hard link where the file system has
// them, else a rename that never replaces where the system has one, else a rename once target is
// seen to be free, trying no way in refused. Each way that fails for any reason but a name taken
// hands on to the next.
naming publish_named(temporary& copy, const std::string& target, ways_refused refused,
                     std::vector<name_in_run_folder>& alongside) {
  const auto linked = [&copy, &refused] {
    // Removed now, so that the directory flush after the batch covers it: a temporary name
    // left to a later removal could come back after a power cut. A run folder's is removed
    // with the others at once, and its folder, not the partners', would keep it.
    if (copy.dir_fd == copy.folder_fd && remove_own_entry(copy.dir_fd, copy.name.c_str(), 0)) {
      copy.name_gone();
    }
    return naming{name_outcome::named, refused};
  };
  if (!refused.link) {
    if (link_temporary(copy, target, alongside) == 0) return linked();
    // Network file systems' clients refuse a link with errors of all kinds (EIO on some, EPERM
    // on sshfs for a name another machine has taken): the name tells which. Links are refused
    // for the run only where the name is seen free.
    const int error = errno;
    struct stat found;
    if (fstatat(copy.folder_fd, target.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
      return is_the_copy(copy, found) ? linked() : naming{name_outcome::taken, refused};
    }
    if (error == EEXIST) return {name_outcome::taken, refused};
    refused.link = errno == ENOENT && (refused_for_the_run(error) || error == EXDEV);
  }
  native_result renamed = native_result::not_served;
  if (!refused.rename_without_replacing) {
    renamed = native_rename_without_replacing(copy.dir_fd, copy.name.c_str(), copy.folder_fd,
                                              target.c_str());
    // A client that takes no such rename (smbnetfs answers EINVAL) is not asked again.
    refused.rename_without_replacing =
        renamed == native_result::not_served && refused_for_the_run(errno);
  }
  int result = -1;
  switch (renamed) {
    case native_result::done:
      result = 0;
      break;
    case native_result::failed:
      if (errno == EEXIST) break;
      [[fallthrough]];
    case native_result::not_served:
      result = rename_if_free(copy, target);
      break;
  }
  const name_outcome outcome = outcome_of(result);
  if (result == 0) copy.name_gone();
  return {outcome, refused};
}

}  // namespace

naming publish(temporary& copy, const std::string& target, ways_refused refused,
               std::vector<name_in_run_folder>& alongside) {
  if (copy.name.empty()) {
    return {outcome_of(native_link_unnamed_file(copy.fd.get(), copy.folder_fd, target.c_str())),
            refused};
  }
  temporary_closed(copy.mark);
  if (copy.fd && !copy.fd.close_checked()) return {name_outcome::failed, refused};
  return publish_named(copy, target, refused, alongside);
}
