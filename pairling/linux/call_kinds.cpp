#include "pairling/linux/call_kinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pairling/linux/through_proc.h"

namespace {

// Where the ring's looks write their answers, which nobody reads: a call left to the kernel may
// answer after its caller has gone.
struct statx unread_look;

}  // namespace

long or_error(long result) { return result < 0 ? -errno : result; }

void make_call_now(call_at_once& c) {
  long r = -1;
  do {
    switch (c.kind) {
      case call_kind::hold_entry:
        r = openat(c.fd, c.path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        break;
      case call_kind::look_at: {
        struct stat info;
        r = fstatat(c.fd, c.path, &info, AT_SYMLINK_NOFOLLOW);
        break;
      }
      case call_kind::open_held:
        r = open(proc_path_of(c.fd).c_str(), c.flags | O_CLOEXEC);
        break;
      case call_kind::open_at:
        r = openat(c.fd, c.path, c.flags | O_CLOEXEC, c.mode);
        break;
      case call_kind::make_folder_at:
        r = mkdirat(c.fd, c.path, c.mode);
        break;
      case call_kind::read_at:
        r = pread(c.fd, c.buffer, c.length, c.offset);
        break;
      case call_kind::write_at:
        r = pwrite(c.fd, c.buffer, c.length, c.offset);
        break;
      case call_kind::flush:
        r = fsync(c.fd);
        break;
      case call_kind::close:
        // Never again after EINTR: the descriptor is gone either way.
        c.result = or_error(close(c.fd));
        return;
      case call_kind::remove_at:
        r = unlinkat(c.fd, c.path, 0);
        break;
      case call_kind::remove_folder_at:
        r = unlinkat(c.fd, c.path, AT_REMOVEDIR);
        break;
      case call_kind::link_held:
        r = linkat(AT_FDCWD, proc_path_of(c.fd).c_str(), c.to_fd, c.path, AT_SYMLINK_FOLLOW);
        break;
    }
    c.result = or_error(r);
  } while (c.result == -EINTR);
  if (c.then_close) c.close_result = or_error(close(c.fd));
}

void prepare_call(io_uring_sqe* sqe, const call_at_once& c, std::string& kept) {
  switch (c.kind) {
    case call_kind::hold_entry:
      io_uring_prep_openat(sqe, c.fd, c.path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
      break;
    case call_kind::look_at:
      io_uring_prep_statx(sqe, c.fd, c.path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &unread_look);
      break;
    case call_kind::open_held:
      kept = proc_path_of(c.fd);
      io_uring_prep_openat(sqe, AT_FDCWD, kept.c_str(), c.flags | O_CLOEXEC, 0);
      break;
    case call_kind::open_at:
      io_uring_prep_openat(sqe, c.fd, c.path, c.flags | O_CLOEXEC, c.mode);
      break;
    case call_kind::make_folder_at:
      io_uring_prep_mkdirat(sqe, c.fd, c.path, c.mode);
      break;
    case call_kind::read_at:
      io_uring_prep_read(sqe, c.fd, c.buffer, static_cast<unsigned>(c.length),
                         static_cast<__u64>(c.offset));
      break;
    case call_kind::write_at:
      io_uring_prep_write(sqe, c.fd, c.buffer, static_cast<unsigned>(c.length),
                          static_cast<__u64>(c.offset));
      break;
    case call_kind::flush:
      io_uring_prep_fsync(sqe, c.fd, 0);
      break;
    case call_kind::close:
      io_uring_prep_close(sqe, c.fd);
      break;
    case call_kind::remove_at:
      io_uring_prep_unlinkat(sqe, c.fd, c.path, 0);
      break;
    case call_kind::remove_folder_at:
      io_uring_prep_unlinkat(sqe, c.fd, c.path, AT_REMOVEDIR);
      break;
    case call_kind::link_held:
      kept = proc_path_of(c.fd);
      io_uring_prep_linkat(sqe, AT_FDCWD, kept.c_str(), c.to_fd, c.path, AT_SYMLINK_FOLLOW);
      break;
  }
  // Straight to a worker: on a share each would block anyway, and a try that cannot block first
  // only delays it.
  sqe->flags |= IOSQE_ASYNC;
}

bool serves_every_kind(io_uring& uring) {
  io_uring_probe* probe = io_uring_get_probe_ring(&uring);
  bool every_kind = probe != nullptr;
  for (const int op :
       {IORING_OP_OPENAT, IORING_OP_STATX, IORING_OP_READ, IORING_OP_WRITE, IORING_OP_FSYNC,
        IORING_OP_CLOSE, IORING_OP_UNLINKAT, IORING_OP_MKDIRAT, IORING_OP_LINKAT}) {
    every_kind = every_kind && io_uring_opcode_supported(probe, op) != 0;
  }
  if (probe != nullptr) io_uring_free_probe(probe);
  return every_kind;
}
