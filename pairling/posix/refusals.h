#pragma once

#include <cerrno>

// What an error of a call means for the way that made it, each rule written once: every fallback
// of the core and of the native layer asks these. docs/design.md says why each error is here.

// The file system takes no such request, for this file or at all: what it cannot flush is then as
// durable as it makes anything.
inline bool not_supported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// A refusal that holds for the whole run (the call is missing, a sandbox's filter refuses it, or
// the file system cannot do it): no later file tries that way again.
inline bool refused_for_the_run(int error) {
  return not_supported(error) || error == ENOSYS || error == EPERM;
}

// A failed removal of the run's own entry that may go through when asked again: the entry is
// there, and holds nothing of anyone else's (a share's server may fail a removal once, with any
// error, and what stays is the run's to remove).
inline bool removal_may_go_through_again(int error) {
  return error != ENOENT && error != ENOTEMPTY && error != EEXIST && error != ENOTDIR;
}

// A refusal after which the next way may serve what this one could not (a native call, then the
// portable one; a link, then a rename): these files or this file system are not for this way.
inline bool hands_on_to_the_next_way(int error) {
  switch (error) {
    case ENOTTY:
    case EXDEV:
    case EBADF:
    case ETXTBSY:
    case EISDIR:
      return true;
    default:
      return refused_for_the_run(error);
  }
}
