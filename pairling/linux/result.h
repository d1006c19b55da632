#pragma once

#include <cerrno>

#include "pairling/posix/native.h"

// How the Linux layer turns a call's result into a native_result.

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

// native_result::done for a status of 0, else failed, or not served for an error of
// means_not_supported.
inline native_result result_of(int status) {
  if (status == 0) return native_result::done;
  return means_not_supported(errno) ? native_result::not_served : native_result::failed;
}
