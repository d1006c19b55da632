#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairling/interruption.h"
#include "pairling/posix/copy_data.h"
#include "pairling/posix/fast.h"
#include "pairling/posix/interruption.h"
#include "pairling/posix/open_directory.h"
#include "pairling/posix/permissions.h"
#include "pairling/posix/source.h"
#include "pairling/posix/unique_fd.h"
#include "pairling/temporary_name.h"

pending_copy::pending_copy(int dir, int file, std::string temp_name)
    : dir_fd(dir), fd(file), name(std::move(temp_name)), mark(-1) {
  if (!name.empty()) mark = watch_temporary(dir_fd, fd.get(), name);
}

pending_copy::~pending_copy() {
  // Closed first: some network file systems' clients write a file on its close, and would bring
  // back one removed while still open.
  temporary_closed(mark);
  if (fd) fd.close_checked();
  if (!name.empty()) unlinkat(dir_fd, name.c_str(), 0);
  forget_temporary(mark);
}

void pending_copy::name_gone() {
  name.clear();
  forget_temporary(mark);
  mark = -1;
}

namespace {

// Makes a new empty file in dir with the permission bits mode that nobody else can have opened:
// unnamed where the system allows, otherwise under a fresh name that never ends in ".szs".
// Returns null on failure.
std::unique_ptr<pending_copy> make_temp_file(int dir_fd, mode_t mode) {
  int fd = -1;
  switch (fast_make_unnamed_file(dir_fd, mode, fd)) {
    case fast_result::done:
      return std::make_unique<pending_copy>(dir_fd, fd, std::string());
    case fast_result::failed:
      return nullptr;
    case fast_result::not_served:
      break;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A name nobody can guess, so that nobody can have a link waiting under it.
    std::uint64_t random = 0;
    if (getentropy(&random, sizeof random) != 0) return nullptr;
    std::string name =
        temporary_name(this_host_mark(), static_cast<std::uint64_t>(getpid()), random);
    // Made and marked for an interruption in one step, so that an interruption cannot leave it.
    const interruptions_held held;
    const int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<pending_copy>(dir_fd, fd, std::move(name));
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// Renames the temporary file of copy to target where the file system can neither link nor
// rename without replacing: target is looked for first, while the directory's lock keeps other
// runs on this machine from doing the same. Only a run that could not have the lock in time, or
// one on another machine, can in the same instant have its partner replaced (by a copy of the
// same source).
int rename_if_free(pending_copy& copy, const std::string& target) {
  const bool locked = lock_for_a_moment(copy.dir_fd);
  struct stat info;
  int result = -1;
  if (fstatat(copy.dir_fd, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
  } else if (errno == ENOENT) {
    result = renameat(copy.dir_fd, copy.name.c_str(), copy.dir_fd, target.c_str());
  }
  const int error = errno;
  if (locked) unlock_after_a_moment(copy.dir_fd);
  errno = error;
  return result;
}

// Gives the closed temporary file of copy the name target: a hard link where the file system has
// them, else a rename that never replaces where the system has one, else a rename once target is
// seen to be free. Each way that fails for any reason but a name taken hands on to the next.
int publish_named(pending_copy& copy, const std::string& target, bool& links_refused) {
  if (!links_refused) {
    if (linkat(copy.dir_fd, copy.name.c_str(), copy.dir_fd, target.c_str(), 0) == 0) {
      // Removed now, so that the directory flush after the batch covers it: a temporary name
      // left to a later removal could come back after a power cut.
      if (unlinkat(copy.dir_fd, copy.name.c_str(), 0) == 0) copy.name_gone();
      return 0;
    }
    // Network file systems' clients refuse a link with errors of all kinds (EIO on some).
    if (errno == EEXIST) return -1;
    if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) {
      links_refused = true;
    }
  }
  int result = -1;
  switch (fast_rename_without_replacing(copy.dir_fd, copy.name.c_str(), target.c_str())) {
    case fast_result::done:
      result = 0;
      break;
    case fast_result::failed:
      if (errno == EEXIST) break;
      [[fallthrough]];
    case fast_result::not_served:
      result = rename_if_free(copy, target);
      break;
  }
  if (result == 0) copy.name_gone();
  return result;
}

}  // namespace

std::size_t pending_copies_at_once() {
  // Each pending copy holds a descriptor until it is published.
  constexpr std::size_t most = 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, most);
}

copy_start copy_to_temporary(int dir_fd, std::optional<dev_t> plain_device,
                             const std::string& source, std::uint64_t room, held_copy_handle& made,
                             std::uint64_t& size) {
  struct stat info;
  const unique_fd in = open_source(dir_fd, source, info, plain_device);
  if (!in) return copy_start::failed;
  if (static_cast<std::uint64_t>(info.st_size) > room) return copy_start::too_large;

  const mode_t kept = bits_kept_from(in.get(), info);
  std::unique_ptr<pending_copy> copy = make_temp_file(dir_fd, creation_mode(kept));
  if (!copy) return copy_start::failed;
  // Looked at before it is written to: a share's client then answers from what the creation
  // told it, where after a write it would ask the server.
  struct stat created;
  const bool created_known = fstat(copy->fd.get(), &created) == 0;
  copy->size = static_cast<std::uint64_t>(info.st_size);
  // No more than the size seen: a source grown since (by a terabyte of holes, say) fails here
  // rather than fill the disk.
  if (!copy_data(in.get(), copy->fd.get(), info.st_size, copy->written)) return copy_start::failed;
  // A source written to during its copy would give a partner that matches no state it ever had.
  struct stat after;
  if (fstat(in.get(), &after) != 0 || after.st_size != info.st_size ||
      after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
    return copy_start::failed;
  }
  // An access ACL the file took from the directory's default one would grant what source's bits
  // do not; with it gone, the bits (which dropping it leaves as they are) say all. FAT keeps no
  // permission bits, and its drivers say so here.
  fast_drop_access_acl(copy->fd.get());
  const mode_t mode =
      mode_granting_no_more(copy->fd.get(), info, kept, created_known ? &created : nullptr);
  if ((!created_known || (created.st_mode & 07777) != mode) && fchmod(copy->fd.get(), mode) != 0 &&
      !file_system_cannot(errno)) {
    return copy_start::failed;
  }
  size = copy->written;
  made = std::move(copy);
  return copy_start::copied;
}

namespace {

const pending_copy& pending(const held_copy_handle& copy) {
  return static_cast<const pending_copy&>(*copy);
}

}  // namespace

bool make_durable(int dir_fd, std::optional<bool>& whole_flush_reaches,
                  std::span<const held_copy_handle> batch,
                  std::chrono::steady_clock::time_point deadline, std::size_t& durable) {
  durable = batch.size();
  if (batch.empty()) return true;
  std::uint64_t own_bytes = 0;
  for (const held_copy_handle& copy : batch) own_bytes += pending(copy).written;
  if (!whole_flush_reaches) whole_flush_reaches = fast_whole_flush_reaches_storage(dir_fd);
  if (bool ok = false;
      *whole_flush_reaches && settled(fast_flush_file_system_alone(dir_fd, own_bytes), ok)) {
    return ok;
  }
  // Each file's own flush: it waits for none of the data others have left unwritten, and every
  // client that forwards a flush to its server forwards this one. The data goes first, all files
  // together where the system can, so that each flush is left little to wait for.
  std::vector<file_to_write_back> files;
  files.reserve(batch.size());
  for (const held_copy_handle& copy : batch) {
    files.push_back({pending(copy).fd.get(), pending(copy).size, pending(copy).written});
  }
  // A device that slowed down: what is on it already is named now, not after the rest. Where
  // the system refuses the write-back (a sandbox's filter), each file's fsync does it all.
  std::size_t written_back = 0;
  bool ok = false;
  if (!settled(fast_write_back(files, deadline, written_back), ok)) {
    written_back = batch.size();
  } else if (!ok) {
    return false;
  }
  for (std::size_t i = 0; i < written_back; ++i) {
    if (fsync(pending(batch[i]).fd.get()) != 0) return false;
    if (i + 1 < batch.size() && std::chrono::steady_clock::now() > deadline) {
      durable = i + 1;
      return true;
    }
  }
  durable = written_back;
  return true;
}

copy_outcome publish(pending_copy& copy, const std::string& target, bool& links_refused) {
  int result;
  if (copy.name.empty()) {
    result = fast_link_unnamed_file(copy.fd.get(), copy.dir_fd, target.c_str());
  } else {
    temporary_closed(copy.mark);
    if (!copy.fd.close_checked()) return copy_outcome::failed;
    result = publish_named(copy, target, links_refused);
  }
  if (result != 0) return errno == EEXIST ? copy_outcome::target_exists : copy_outcome::failed;
  return copy_outcome::copied;
}
