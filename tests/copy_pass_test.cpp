// The copy pass against a folder held in memory: what it copies, flushes, names and reports, in
// which order, and where it stops, for each way a folder can fail it.
#include "pairling/copy_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pairling/folder.h"
#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"

namespace {

// A folder in memory: archives of given sizes, and the names taken. It writes down each call the
// copy pass makes, and fails where it is told to.
class fake_folder final : public folder {
 public:
  // Being a map, it hands out names in byte order, so the listing is sorted with capitals before
  // small letters: B_d.SZS comes ahead of a.szs.
  std::map<std::string, std::uint64_t> sizes;  // the archives
  std::set<std::string> names;                 // names taken, partners named included
  std::vector<std::string> calls;

  std::set<std::string> failing_copies;   // sources whose copy fails
  std::set<std::string> failing_names;    // partners whose naming fails
  std::set<std::string> taken_meanwhile;  // partners another run names first
  // 0 fails no flush, since make_durable counts up before it compares and so the first flush is
  // number 1.
  int failing_flush = 0;                  // the data flush that fails, counted from 1
  bool names_flush_fails = false;
  // make_durable takes the smaller of this and the batch's size, so the default lets one flush
  // cover the whole batch.
  std::size_t durable_at_once = std::numeric_limits<std::size_t>::max();  // a slow device's
  std::size_t at_once = 256;
  std::size_t several = 1;  // copies made at once, where more than one

  bool read_names(std::vector<std::string>& listed) override {
    for (const auto& [name, size] : sizes) listed.push_back(name);
    return true;
  }

  // Compares letter for letter, as names are held in a set of strings. The lookup goes into the
  // log, so a lookup for a job that needs none breaks the expected calls of a row.
  bool name_taken(const std::string& name) override {
    calls.push_back("look up " + name);
    return names.count(name) > 0;
  }

  std::size_t copies_at_once() override { return at_once; }

  copy_outcome copy(std::span<const std::string> sources, std::uint64_t room,
                    std::vector<held_copy_handle>& copies, std::uint64_t& size) override {
    if (several == 1) {
      const std::string& source = sources.front();
      if (failing_copies.count(source) > 0) {
        calls.push_back("copy " + source + " fails");
        return copy_outcome::failed;
      }
      if (!copies.empty() && sizes.at(source) > room) {
        calls.push_back("no room for " + source);
        return copy_outcome::too_large;
      }
      calls.push_back("copy " + source);
      copies.push_back(std::make_unique<copy_of>(source));
      size += sizes.at(source);
      return copy_outcome::copied;
    }
    std::string call = "copy at once";
    copy_outcome outcome = copy_outcome::copied;
    std::uint64_t together = 0;
    for (const std::string& source : sources.first(std::min(sources.size(), several))) {
      together += sizes.at(source);
      if (failing_copies.count(source) > 0) {
        call += ", " + source + " fails";
        outcome = copy_outcome::failed;
        break;
      }
      if (together > room && (!copies.empty() || source != sources.front())) {
        call += ", no room for " + source;
        outcome = copy_outcome::too_large;
        break;
      }
      call += " " + source;
      copies.push_back(std::make_unique<copy_of>(source));
      size += sizes.at(source);
    }
    calls.push_back(call);
    return outcome;
  }

  // Makes the front of the batch durable, at most durable_at_once copies, and tells the caller how
  // many through durable. That number is filled in even when the flush then fails, so only the
  // return value says whether it counts.
  bool make_durable(std::span<const held_copy_handle> batch,
                    std::chrono::steady_clock::time_point /*deadline*/,
                    std::size_t& durable) override {
    durable = std::min(batch.size(), durable_at_once);
    std::string call = "flush";
    // The handles point to held_copy, which knows no source. The cast holds because copy and
    // copy_several make each copy as a copy_of.
    for (std::size_t i = 0; i < durable; ++i) {
      call += " " + static_cast<const copy_of&>(*batch[i]).source;
    }
    // A pass that would ask for ever is stopped here, and its calls show it.
    if (flushes > 100) {
      calls.push_back("flush asked once too often");
      return false;
    }
    if (++flushes == failing_flush) {
      calls.push_back(call + " fails");
      return false;
    }
    calls.push_back(call);
    return true;
  }

  // Only a successful naming enters the name in names. A name taken meanwhile is an outcome of its
  // own, not a failure: the pass carries on after it but must not report the partner as its own.
  name_outcome name(held_copy& /*copy*/, const std::string& target) override {
    if (taken_meanwhile.count(target) > 0) {
      calls.push_back("name " + target + ", taken");
      return name_outcome::taken;
    }
    if (failing_names.count(target) > 0) {
      calls.push_back("name " + target + " fails");
      return name_outcome::failed;
    }
    calls.push_back("name " + target);
    names.insert(target);
    return name_outcome::named;
  }

  bool make_names_durable() override {
    calls.push_back(names_flush_fails ? "flush names fails" : "flush names");
    return !names_flush_fails;
  }

  // No row expects a "clear" entry, so a pass that removed a leftover in these folders would fail
  // the comparison of calls.
  void remove_leftover(const std::string& name) override { calls.push_back("clear " + name); }

 private:
  // Stands for a copy with no data, only the source's name, which lets a flush log what it
  // covered.
  struct copy_of final : held_copy {
    explicit copy_of(std::string from) : source(std::move(from)) {}
    std::string source;
  };
  // Counts data flushes over the life of the folder; the flushes of names are not included.
  int flushes = 0;
};

// What a pass made of the folder's archives: its result, its report and its messages.
struct pass {
  bool done = false;
  int copied = 0;
  std::string out;
  std::string err;
};

// Runs the choice and the pass as one, with both output streams captured. Each capture has to be
// ended before the next pass starts, as googletest allows one capture of a stream at a time.
pass make_partners_in(fake_folder& in) {
  std::vector<std::string> name_list;
  for (const auto& [name, size] : in.sizes) name_list.push_back(name);
  pass result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  result.done = make_partners(in, choose_partners_to_make(name_list), result.copied);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

}  // namespace

// The calls are compared whole and in order, which pins the sequence each batch must keep: copy,
// flush the data, name, flush the names. A partner is reported only once the flush of its name has
// succeeded.
TEST(CopyPass, CopiesFlushesNamesAndReportsInBatchesAndStopsWhereTheFolderFails) {
  // a and b make the first batch; z, past its room (16 MiB), the second.
  struct row {
    const char* what;
    std::function<void(fake_folder&)> set_up;
    std::vector<std::string> calls;
    // Partner first, then source. It gives both the expected output and the expected count.
    copies reported;
    const char* failed;  // the archive the message names, or none
  };
  const copies all = {{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}, {"z_d.szs", "z.szs"}};
  // What z.szs adds wherever the first batch went through and copies are made singly. The row with
  // several copies at once spells out its own ending, since its log entries read differently.
  const std::vector<std::string> second_batch = {"copy z.szs", "flush z.szs", "name z_d.szs",
                                                 "flush names"};
  // Takes the list by value, so the second batch is appended to the row's own copy.
  const auto then_second = [&](std::vector<std::string> calls) {
    calls.insert(calls.end(), second_batch.begin(), second_batch.end());
    return calls;
  };
  // Rows that fail end within the first batch: z.szs must never be copied after a failure.
  const row rows[] = {
      {"every copy made", [](fake_folder&) {},
       then_second({"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs b.szs",
                    "name a_d.szs", "name b_d.szs", "flush names"}),
       all, nullptr},
      {"a copy fails: the batch before it is kept",
       [](fake_folder& f) { f.failing_copies = {"b.szs"}; },
       {"copy a.szs", "copy b.szs fails", "flush a.szs", "name a_d.szs", "flush names"},
       {all[0]},
       "b.szs"},
      {"the data flush fails: nothing of the batch is named",
       [](fake_folder& f) { f.failing_flush = 1; },
       {"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs b.szs fails"},
       {},
       "a.szs"},
      {"the names' flush fails: no line of the batch",
       [](fake_folder& f) { f.names_flush_fails = true; },
       {"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs b.szs", "name a_d.szs",
        "name b_d.szs", "flush names fails"},
       {},
       "a.szs"},
      {"a naming fails: the names before it are flushed and reported",
       [](fake_folder& f) { f.failing_names = {"b_d.szs"}; },
       {"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs b.szs", "name a_d.szs",
        "name b_d.szs fails", "flush names"},
       {all[0]},
       "b.szs"},
      {"another run names a partner first: not this run's copy",
       [](fake_folder& f) { f.taken_meanwhile = {"a_d.szs"}; },
       then_second({"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs b.szs",
                    "name a_d.szs, taken", "name b_d.szs", "flush names"}),
       {all[1], all[2]},
       nullptr},
      {"a partner listed in other letter case is looked up, and there",
       [](fake_folder& f) {
         // This is b's partner in other letters, so b's job is marked and looked up before any
         // copy is made. Its size of 0 plays no part, as it is never copied itself.
         f.sizes["B_d.SZS"] = 0;
         // Makes the lookup answer that the name is taken, as on a folder that ignores letter
         // case; b.szs is then left out without an error.
         f.names = {"b_d.szs"};
       },
       then_second({"look up b_d.szs", "copy a.szs", "no room for z.szs", "flush a.szs",
                    "name a_d.szs", "flush names"}),
       {all[0], all[2]},
       nullptr},
      {"a partner listed in other letter case is looked up, and free",
       [](fake_folder& f) { f.sizes["A_D.SZS"] = 0; },
       then_second({"look up a_d.szs", "copy a.szs", "copy b.szs", "no room for z.szs",
                    "flush a.szs b.szs", "name a_d.szs", "name b_d.szs", "flush names"}),
       all, nullptr},
      {"a slow device: what is durable is named first",
       [](fake_folder& f) { f.durable_at_once = 1; },
       then_second({"copy a.szs", "copy b.szs", "no room for z.szs", "flush a.szs", "name a_d.szs",
                    "flush names", "flush b.szs", "name b_d.szs", "flush names"}),
       all, nullptr},
      {"a flush that makes nothing durable fails the batch, never asked again",
       [](fake_folder& f) { f.durable_at_once = 0; },
       {"copy a.szs", "copy b.szs", "no room for z.szs", "flush"},
       {},
       "a.szs"},
      {"copies made several at once, within the batch's room",
       [](fake_folder& f) { f.several = 3; },
       {"copy at once a.szs b.szs, no room for z.szs", "flush a.szs b.szs", "name a_d.szs",
        "name b_d.szs", "flush names", "copy at once z.szs", "flush z.szs", "name z_d.szs",
        "flush names"},
       all,
       nullptr},
      {"a copy made at once fails: those before it are kept, none after",
       [](fake_folder& f) {
         f.several = 3;
         f.failing_copies = {"b.szs"};
       },
       {"copy at once a.szs, b.szs fails", "flush a.szs", "name a_d.szs", "flush names"},
       {all[0]},
       "b.szs"},
      {"one copy held at a time", [](fake_folder& f) { f.at_once = 1; },
       then_second({"copy a.szs", "flush a.szs", "name a_d.szs", "flush names", "copy b.szs",
                    "flush b.szs", "name b_d.szs", "flush names"}),
       all, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new folder for each row, so that calls, names taken and the count of flushes start from
    // nothing.
    fake_folder in;
    in.sizes = {{"a.szs", 1 * MiB}, {"b.szs", 1 * MiB}, {"z.szs", 20 * MiB}};
    // Has to follow the sizes: some rows add an archive to them, which the assignment above would
    // wipe out.
    r.set_up(in);
    const pass result = make_partners_in(in);
    EXPECT_EQ(in.calls, r.calls);
    EXPECT_EQ(result.out, copy_lines(r.reported));
    EXPECT_EQ(result.copied, static_cast<int>(r.reported.size()));
    EXPECT_EQ(result.done, r.failed == nullptr);
    // A failed copy or naming blames the archive concerned. A failed flush concerns the batch as a
    // whole, and the message then names its first archive, a.szs.
    EXPECT_EQ(result.err, r.failed == nullptr
                              ? ""
                              : expected_error(std::string("error:fail to copy ") + r.failed));
  }
}

TEST(CopyPass, ChoosesArchivesWithoutPartnersAndMarksThoseWhosePartnerMayBeTakenInOtherCase) {
  struct row {
    std::vector<std::string> name_list;              // in the system's order
    std::vector<std::pair<std::string, bool>> jobs;  // each source, and whether it is marked
  };
  const row rows[] = {
      {{"a.szs", "b.szs", "b_d.szs", "c.txt"}, {{"a.szs", false}}},
      // The listing holds the partner's name in capitals; the source's name has none.
      {{"A_D.SZS", "a.szs"}, {{"a.szs", true}}},
      // The partner's name holds capitals; the listing holds it in lower case.
      {{"B.szs", "b_d.szs"}, {{"B.szs", true}}},
      // b_D.szs is no partner (the suffix is case-sensitive), but takes B's partner's name.
      {{"B.szs", "b_D.szs"}, {{"B.szs", true}, {"b_D.szs", false}}},
      // Capitals elsewhere mark nothing.
      {{"B.szs", "C_d.szs", "a.szs"}, {{"B.szs", false}, {"a.szs", false}}},
      {{"B.szs", "B_d.szs"}, {}},
      // In any order listed, the archives come out in byte order, bytes past ASCII last.
      {{"c.szs", "\xe9.szs", "b_d.szs", "a.szs", "b.szs", "B.szs"},
       {{"B.szs", true}, {"a.szs", false}, {"c.szs", false}, {"\xe9.szs", false}}},
      // A partner listed before its archive, and one taken under other case listed first.
      {{"x_d.szs", "X_D.SZS", "y.szs", "x.szs", "Y.szs"}, {{"Y.szs", false}, {"y.szs", false}}},
      {{"Q_D.szs", "q.szs"}, {{"Q_D.szs", false}, {"q.szs", true}}},
      // Only the partner's ending is folded: a capital elsewhere in a non-partner marks nothing.
      {{"Q.SZS", "q.szs"}, {{"q.szs", false}}},
  };
  for (const row& r : rows) {
    std::vector<std::pair<std::string, bool>> chosen;
    for (const partner_job& job : choose_partners_to_make(r.name_list)) {
      chosen.emplace_back(job.source, job.maybe_taken);
    }
    EXPECT_EQ(chosen, r.jobs) << testing::PrintToString(r.name_list);
  }
}
