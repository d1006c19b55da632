#include "pairling/posix/permissions.h"

#include <unistd.h>

#include <cerrno>

#include "pairling/posix/native.h"
#include "pairling/posix/refusals.h"

namespace {

// The permission bits the user running the program keeps from every new file.
mode_t runner_umask() {
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    // umask cannot fail, but a sandbox's filter can refuse it and answer -1: the mask is then
    // unknown, and new files keep their owner's bits alone (none at all, the owner could not
    // read a partner).
    if ((current & ~mode_t{0777}) != 0) return mode_t{077};
    umask(current);
    return current;
  }();
  return mask;
}

// Whether a call failed only because the file system cannot keep permission bits: a refusal for
// the run, or EMLINK, which this rule has always taken as one.
bool file_system_cannot_keep_bits(int error) {
  return refused_for_the_run(error) || error == EMLINK;
}

}  // namespace

mode_t bits_kept_from(int fd, const struct stat& source) {
  return native_bits_granted(fd, source.st_mode) & 0777 & ~runner_umask();
}

mode_t creation_mode(mode_t kept) {
  const mode_t group_and_others = kept & (kept >> 3) & (S_IROTH | S_IXOTH);
  return S_IRUSR | S_IWUSR | (kept & S_IXUSR) | (group_and_others << 3) | group_and_others;
}

mode_t mode_granting_no_more(int fd, const struct stat& source, mode_t kept,
                             const struct stat* made) {
  mode_t mode = kept;
  if (made == nullptr || made->st_uid != source.st_uid) {
    mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  }
  if (made != nullptr && made->st_gid == source.st_gid) return mode;
  if (fchown(fd, static_cast<uid_t>(-1), source.st_gid) == 0) return mode;
  return mode & ~static_cast<mode_t>(S_IRWXG);
}

bool grant_no_more(int fd, const struct stat& source, mode_t kept, const struct stat* made) {
  // An access ACL the file took from the directory's default one would grant what source's bits
  // do not; with it gone, the bits (which dropping it leaves as they are) say all. FAT keeps no
  // permission bits, and its drivers say so here.
  native_drop_access_acl(fd);
  const mode_t mode = mode_granting_no_more(fd, source, kept, made);
  return (made != nullptr && (made->st_mode & 07777) == mode) || fchmod(fd, mode) == 0 ||
         file_system_cannot_keep_bits(errno);
}
