#include "pairling/copy_pass.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error_message.h"
#include "common/system.h"
#include "common/terminal_text.h"
#include "pairling/directory_listing.h"
#include "pairling/interruption.h"
#include "pairling/name_set.h"
#include "pairling/partner_name.h"
#include "pairling/report.h"
#include "pairling/temporary_name.h"
#include "pairling/write_back_pace.h"

namespace {

using std::chrono::steady_clock;

// What a batch aims to take, copy and flush together, and the longest it copies.
constexpr std::chrono::seconds batch_time{2};
constexpr std::chrono::seconds longest_copying{1};

bool fail_to_copy(const partner_job& job) {
  write_error("error:fail to copy " + shown(job.source, stderr));
  return false;
}

// Copies jobs[first], jobs[first + 1], ... into batch until the next would take it past limit
// bytes, it holds as many copies as may be held, a second of copying has passed, or all are
// copied, but one copy at least (which may be larger than limit on its own); adds the bytes
// copied to bytes. Returns false when it stopped at a copy that failed, the one after the last in
// batch.
bool copy_batch(folder& dir, const std::vector<partner_job>& jobs, std::size_t first,
                std::uint64_t limit, std::vector<held_copy_handle>& batch, std::uint64_t& bytes) {
  const std::size_t most = dir.copies_at_once();
  const steady_clock::time_point started = steady_clock::now();
  for (std::size_t i = first;
       i < jobs.size() && (batch.empty() || (batch.size() < most && bytes < limit &&
                                             steady_clock::now() - started < longest_copying));
       i = first + batch.size()) {
    // An archive that would take a batch past its limit waits for the next, of which it is the
    // first: the archives before it are then reported without waiting for its copy and flush.
    const std::uint64_t room = limit > bytes ? limit - bytes : 0;
    std::vector<std::string> sources;
    for (std::size_t j = i; j < jobs.size() && j - first < most; ++j) {
      sources.push_back(jobs[j].source);
    }
    switch (dir.copy(sources, room, batch, bytes)) {
      case copy_outcome::copied:
        break;
      case copy_outcome::too_large:
        return true;
      case copy_outcome::failed:
        return false;
    }
  }
  return true;
}

// Publishes the batch of jobs[first], ... in order, makes the names durable, then reports each
// partner made, so that a line is written for a partner only once it would survive a power cut.
// Returns false, having written the error message, when a publish, the flush or the report
// fails. When the flush fails no line of the batch is written, and the first partner named
// without its line is the one the message gives.
bool publish_batch(folder& dir, const std::vector<partner_job>& jobs, std::size_t first,
                   std::span<const held_copy_handle> batch, int& copied) {
  const partner_job* failed = nullptr;
  std::vector<const partner_job*> named;
  // An interruption waits for the names made, their flush and their lines, so that the report
  // names exactly the partners made; only a reader that stalls lets it in before a line. It
  // stops the naming at the next name: the copies not named are removed when it is let in.
  const interruptions_held held;
  for (std::size_t i = 0; i < batch.size() && failed == nullptr && !interruption_waiting(); ++i) {
    const partner_job& job = jobs[first + i];
    switch (dir.name(*batch[i], job.partner)) {
      case name_outcome::named:
        named.push_back(&job);
        break;
      case name_outcome::taken:
        // Another run made it meanwhile; it is not this run's copy.
        break;
      case name_outcome::failed:
        failed = &job;
        break;
    }
  }
  // These partners exist, whole, but might not after a power cut: a line would promise more.
  if (!named.empty() && !dir.make_names_durable()) return fail_to_copy(*named.front());
  for (const partner_job* job : named) {
    wait_for_the_reader(stdout);
    if (!report_copy(job->partner, job->source)) return false;
    ++copied;
  }
  return failed == nullptr || fail_to_copy(*failed);
}

// The jobs whose partner's name the file system finds free: the listing compares bytes, and a
// case-insensitive file system may hold the partner under other letter case.
std::vector<partner_job> without_names_taken(folder& dir, const std::vector<partner_job>& jobs) {
  std::vector<partner_job> free;
  for (const partner_job& job : jobs) {
    if (!job.maybe_taken || !dir.name_taken(job.partner)) free.push_back(job);
  }
  return free;
}

bool has_capitals(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string ascii_lower_case(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Whether name ends in a partner's ending in any letter case.
bool ends_as_partner_in_any_case(std::string_view name) {
  return name.size() >= partner_suffix.size() &&
         ascii_lower_case(name.substr(name.size() - partner_suffix.size())) == partner_suffix;
}

}  // namespace

void remove_leftovers(folder& dir, const std::vector<std::string>& name_list) {
  std::string host;
  std::uint64_t pid = 0;
  for (const std::string& name : name_list) {
    if (read_temporary_name(name, host, pid)) dir.remove_leftover(name);
  }
}

std::vector<partner_job> choose_partners_to_make(const std::vector<std::string>& name_list) {
  // Names are looked up by their stem, so that no partner's name is made for an archive that has
  // its partner. Only names that end as a partner's in some letter case and hold a capital are
  // folded, so that a folder of lower-case names folds none.
  constexpr std::size_t archive_ending = archive_suffix.size();
  constexpr std::size_t partner_ending = partner_suffix.size();
  name_set partner_stems(name_list.size() / 2);
  std::vector<std::string> folded_capitals;
  for (const std::string& name : name_list) {
    if (is_partner_name(name)) {
      partner_stems.insert(std::string_view(name).substr(0, name.size() - partner_ending));
    }
    if (has_capitals(name) && ends_as_partner_in_any_case(name)) {
      folded_capitals.push_back(ascii_lower_case(name.substr(0, name.size() - partner_ending)));
    }
  }
  // Made once the folded names are all made: a view of one would not survive the vector's growth.
  name_set folded_stems(folded_capitals.size());
  for (const std::string& stem : folded_capitals) folded_stems.insert(stem);
  std::vector<partner_job> jobs;
  for (const std::string& name : name_list) {
    if (!is_archive_name(name) || is_partner_name(name)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - archive_ending);
    if (partner_stems.contains(stem)) continue;
    const bool capitals = has_capitals(stem);
    const std::string folded = capitals ? ascii_lower_case(stem) : std::string();
    const std::string_view key = capitals ? std::string_view(folded) : stem;
    const bool maybe_taken =
        folded_stems.contains(key) || (capitals && partner_stems.contains(key));
    jobs.push_back({name, partner_name_of(name), maybe_taken});
  }
  // std::string compares bytes as unsigned values, whatever the locale.
  std::sort(jobs.begin(), jobs.end(),
            [](const partner_job& a, const partner_job& b) { return a.source < b.source; });
  return jobs;
}

std::uint64_t next_batch_bytes(std::uint64_t limit, std::uint64_t flushed,
                               std::chrono::nanoseconds flush_time) {
  const std::uint64_t most = std::max(std::min(limit, most_batch_bytes / 2) * 2, least_batch_bytes);
  return bytes_at_pace(flushed, flush_time, batch_time, least_batch_bytes, most);
}

bool make_partners(folder& dir, const std::vector<partner_job>& chosen, int& copied) {
  const std::vector<partner_job> jobs = without_names_taken(dir, chosen);
  std::size_t next = 0;
  std::uint64_t limit = first_batch_bytes;
  while (next < jobs.size()) {
    std::vector<held_copy_handle> batch;
    std::uint64_t bytes = 0;
    const bool all_copied = copy_batch(dir, jobs, next, limit, batch, bytes);
    // The copies are made durable, then named and reported; where the flush runs past a batch's
    // time (a device that slowed down), those already durable go first, and the flush goes on
    // with the rest. Nothing that cannot be made durable is named: the message gives its first
    // archive. The flush is timed: on a slow device it is where the time goes, the sources being
    // read from memory as often as not.
    steady_clock::duration flush_time{};
    for (std::size_t done = 0; done < batch.size();) {
      const std::span<const held_copy_handle> rest = std::span(batch).subspan(done);
      const steady_clock::time_point flush_started = steady_clock::now();
      std::size_t durable = 0;
      // A flush that made nothing durable would be asked again for ever.
      if (!dir.make_durable(rest, flush_started + batch_time, durable) || durable == 0) {
        return fail_to_copy(jobs[next + done]);
      }
      flush_time += steady_clock::now() - flush_started;
      if (!publish_batch(dir, jobs, next + done, rest.first(durable), copied)) return false;
      done += durable;
    }
    limit = next_batch_bytes(limit, bytes, flush_time);
    next += batch.size();
    if (!all_copied) return fail_to_copy(jobs[next]);
  }
  return true;
}
