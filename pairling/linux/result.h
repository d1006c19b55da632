#pragma once

#include <cerrno>

#include "pairling/posix/fast.h"

// How the Linux layer turns a call's result into a fast_result.

// Errors with which a call says it cannot serve these files or this file system at all.
inline bool means_not_supported(int error) {
  switch (error) {
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOTTY:
    case EXDEV:
    case EINVAL:
    case EBADF:
    case EPERM:
    case ETXTBSY:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// fast_result::done for a status of 0, else failed, or not served for an error of
// means_not_supported.
inline fast_result result_of(int status) {
  if (status == 0) return fast_result::done;
  return means_not_supported(errno) ? fast_result::not_served : fast_result::failed;
}
