#include "pairling/posix/copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pairling/posix/copy_data.h"
#include "pairling/posix/durability.h"
#include "pairling/posix/permissions.h"
#include "pairling/posix/source.h"
#include "pairling/posix/temporaries.h"

namespace {

// The most copies made at once, and the largest source copied so: a larger one is paced by its
// bytes, not by round trips, and goes one after another, but where its data goes in pieces (a
// share whose client copies nothing on the server): its rounds then go beside the others'.
constexpr std::size_t most_at_once = 64;
constexpr off_t most_bytes_at_once = off_t{256} * 1024;

// How many copies to make at once of sources on medium; none on a disk.
std::size_t copies_to_try(const copy_medium& medium, std::size_t sources) {
  if (medium.folders.empty()) return 0;
  // Each copy under way holds three descriptors for a moment, and each held copy one (a quarter
  // of what the process may hold in all, temporaries_at_once).
  return std::min({sources, most_at_once, std::max<std::size_t>(1, temporaries_at_once() / 4)});
}

// How the data of a copy of source moves on medium (docs/design.md, The copy).
data_route route_of(const copy_medium& medium, const struct stat& source) {
  if (!medium.kind.network_share) return {};
  // A FUSE client's sizes on disk are made up: there a source may be sparse whatever they say.
  const bool maybe_sparse =
      !medium.kind.client_in_kernel || static_cast<std::uint64_t>(source.st_blocks) * 512 <
                                           static_cast<std::uint64_t>(source.st_size);
  return {.in_pieces = maybe_sparse, .at_once = !medium.folders.empty()};
}

// Opens at once the sources of copies, as many of the first as are regular files that may go so
// (small enough, or going in pieces); how many of the first are open.
std::size_t open_small_sources_at_once(const copy_medium& medium,
                                       std::span<const std::string> sources,
                                       std::span<copy_in_hand> copies) {
  const auto open = static_cast<std::ptrdiff_t>(
      open_sources_at_once(medium.dir_fd, sources, copies, medium.plain_device));
  const auto alone = [&](copy_in_hand& c) {
    c.route = route_of(medium, c.info);
    return c.info.st_size > most_bytes_at_once && !c.route.in_pieces;
  };
  return static_cast<std::size_t>(std::find_if(copies.begin(), copies.begin() + open, alone) -
                                  copies.begin());
}

// Opens source alone, its links walked, into copies, left one long (the sources opened at once
// closed at once); how many are open.
std::size_t open_source_alone(const copy_medium& medium, const std::string& source,
                              std::vector<copy_in_hand>& copies) {
  if (!copies.empty()) flush_at_once(copies, 0);
  copies = std::vector<copy_in_hand>(1);
  copies[0].in = open_source(medium.dir_fd, source, copies[0].info, medium.plain_device);
  copies[0].route = route_of(medium, copies[0].info);
  return copies[0].in ? 1 : 0;
}

// Makes each of copies' temporaries; how many of the first were made.
std::size_t make_temporaries(const copy_medium& medium, std::span<copy_in_hand> copies,
                             bool at_once) {
  for (copy_in_hand& c : copies) c.kept = bits_kept_from(c.in.get(), c.info);
  if (at_once) return make_temporaries_at_once(medium.dir_fd, medium.folders, copies);
  copies[0].out = make_temporary(medium.dir_fd, creation_mode(copies[0].kept));
  return copies[0].out ? 1 : 0;
}

// Copies the data of copies, no more than each source's size seen; how many of the first were.
std::size_t copy_data(const copy_medium& medium, std::span<copy_in_hand> copies, bool at_once) {
  for (copy_in_hand& c : copies) {
    // Looked at before it is written to: a share's client then answers from what the creation
    // told it, where after a write it would ask the server.
    c.created_known = fstat(c.out->fd.get(), &c.created) == 0;
    c.out->size = static_cast<std::uint64_t>(c.info.st_size);
  }
  if (at_once) return copy_data_at_once(copies);
  temporary& out = *copies[0].out;
  return ::copy_data(copies[0].in.get(), out.fd.get(), copies[0].info.st_size, copies[0].route,
                     *medium.pace, out.written, out.on_storage)
             ? 1
             : 0;
}

}  // namespace

copy_outcome copy_sources(const copy_medium& medium, std::span<const std::string> sources,
                          std::uint64_t room, std::vector<held_copy_handle>& copies,
                          std::uint64_t& size) {
  std::vector<copy_in_hand> in_hand(copies_to_try(medium, sources.size()));
  std::size_t end = in_hand.empty() ? 0 : open_small_sources_at_once(medium, sources, in_hand);
  // Where the first cannot go at once (a link, anything but a small regular file), it goes alone.
  const bool at_once = end > 0;
  if (!at_once) end = open_source_alone(medium, sources.front(), in_hand);
  copy_outcome outcome = end > 0 ? copy_outcome::copied : copy_outcome::failed;
  // Each stage makes the first end copies; the first it cannot ends them, and says why.
  const auto stage = [&](std::size_t made, copy_outcome why) {
    if (made < end) {
      end = made;
      outcome = why;
    }
  };
  // A source that would take the copies past room is not read, but the first of a batch.
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < end; ++i) {
    bytes += static_cast<std::uint64_t>(in_hand[i].info.st_size);
    if (bytes > room && (i > 0 || !copies.empty())) stage(i, copy_outcome::too_large);
  }
  const auto first = [&] { return std::span(in_hand).first(end); };
  if (end > 0) stage(make_temporaries(medium, first(), at_once), copy_outcome::failed);
  if (end > 0) stage(copy_data(medium, first(), at_once), copy_outcome::failed);
  // A source written to during its copy would give a partner that matches no state it ever had.
  for (std::size_t i = 0; i < end; ++i) {
    const copy_in_hand& c = in_hand[i];
    if (!unchanged_since(c.in.get(), c.info) ||
        !grant_no_more(c.out->fd.get(), c.info, c.kept, c.created_known ? &c.created : nullptr)) {
      stage(i, copy_outcome::failed);
    }
  }
  // Copies made at once are flushed and closed together; one by one, make_durable flushes them.
  if (at_once) stage(flush_at_once(in_hand, end), copy_outcome::failed);
  for (std::size_t i = 0; i < end; ++i) {
    size += in_hand[i].out->written;
    copies.push_back(std::move(in_hand[i].out));
  }
  return outcome;
}
