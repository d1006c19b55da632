#include "pairling/posix/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "pairling/posix/fast.h"

namespace {

// What a source's entry was as it was opened.
struct entry_seen {
  bool maybe_link = true;   // whether it may be a symbolic link
  bool link_known = false;  // whether it was a link, held as it was followed, owned by link_owner
  std::uint32_t link_owner = 0;
};

// Opens the regular file that source leads to, and sets seen to what its entry was. Where the
// system cannot open a file without acting on it first, it is looked at before it is opened: a
// device or a FIFO swapped in between the two is then opened (never read), which only the
// system's own way rules out.
unique_fd open_regular_file(int dir_fd, const std::string& source, entry_seen& seen) {
  int fd = -1;
  bool through_link = false;
  switch (fast_open_regular_file(dir_fd, source.c_str(), fd, through_link, seen.link_owner)) {
    case fast_result::done:
      seen.maybe_link = through_link;
      seen.link_known = through_link;
      return unique_fd(fd);
    case fast_result::failed:
      return unique_fd();
    case fast_result::not_served:
      break;
  }
  struct stat info;
  if (fstatat(dir_fd, source.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return unique_fd();
  return unique_fd(openat(dir_fd, source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

// Whether following a link owned by link_owner to the file info lends nobody else's rights: the
// link is the user's running the program, or the file's owner's.
bool link_lends_no_rights(std::uint32_t link_owner, const struct stat& info) {
  return link_owner == geteuid() || link_owner == info.st_uid;
}

}  // namespace

unique_fd open_source(int dir_fd, const std::string& source, struct stat& info,
                      std::optional<dev_t> plain_device) {
  entry_seen seen;
  unique_fd in = open_regular_file(dir_fd, source, seen);
  if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_dev != plain_device && fast_is_pseudo_file(in.get()))) {
    return unique_fd();
  }
  // The entry itself was opened, and it is no link.
  if (!seen.maybe_link) return in;
  if (seen.link_known)
    return link_lends_no_rights(seen.link_owner, info) ? std::move(in) : unique_fd();
  // Looked at after the open, so that an entry swapped for a link meanwhile is seen: it is then
  // a link, or no longer the file opened.
  struct stat entry;
  if (fstatat(dir_fd, source.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return unique_fd();
  if (S_ISLNK(entry.st_mode)) {
    if (!link_lends_no_rights(entry.st_uid, info)) return unique_fd();
  } else if (entry.st_dev != info.st_dev || entry.st_ino != info.st_ino) {
    return unique_fd();
  }
  return in;
}
