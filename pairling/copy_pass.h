#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pairling/folder.h"

// An archive that needs its partner, and the partner's name.
struct partner_job {
  std::string source;
  std::string partner;
  // Whether the listing holds a name that differs from partner's in letter case only, which a
  // case-insensitive file system takes for it. Only such a partner's name is looked up before its
  // copy: the naming never replaces an entry anyway, and on a share each look is a round trip.
  bool maybe_taken = false;
};

// Removes the temporary files of name_list that killed runs left in dir (folder::remove_leftover).
void remove_leftovers(folder& dir, const std::vector<std::string>& name_list);

// The archives of name_list that are not partners and have none, in ascending byte order, each
// marked where its partner's name may be taken under other letter case.
std::vector<partner_job> choose_partners_to_make(const std::vector<std::string>& name_list);

// The most bytes of copies the first batch of a run holds, the least that any batch may hold (it
// holds one copy at least), and the most.
inline constexpr std::uint64_t first_batch_bytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t least_batch_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t most_batch_bytes = std::uint64_t{256} << 20;

// The bytes the batch after one limited to limit may hold: what that batch's flush of flushed
// bytes, taking flush_time, would put on storage in two seconds, at most twice limit, and within
// least_batch_bytes and most_batch_bytes.
std::uint64_t next_batch_bytes(std::uint64_t limit, std::uint64_t flushed,
                               std::chrono::nanoseconds flush_time);

// Makes the partners of jobs whose names are free, in batches (copy, make durable, name, report;
// docs/design.md), counting each in copied. Returns false, having written the error message, at
// the first copy that fails; the partners before it are named and reported, none after it.
bool make_partners(folder& dir, const std::vector<partner_job>& jobs, int& copied);
