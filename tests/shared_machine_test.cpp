// pairling on a machine shared with others: it lends nobody rights through a link or a group,
// never opens what is not a regular file, takes turns with other runs on a directory, and clears
// what killed runs left there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discprobe/identifier.h"
#include "pairling/temporary_name.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include "pairling/win32/access_list.h"
#include "pairling/win32/source_link.h"
#else
#include "pairling/posix/permissions.h"
#endif
#include "tests/support/disk_image.h"
#include "tests/support/expected_error.h"
#include "tests/support/pairling_helpers.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t root_user = 0;
constexpr std::uint32_t team = 4242;  // a team folder's group, through its set-group-ID bit

// Makes in scratch a team folder, the unprivileged user's, of the group team through its
// set-group-ID bit, that holds the file name owned as source, and returns the folder's path.
fs::path team_folder_with(const fs::path& scratch, const std::string& name,
                          const ownership& source) {
  fs::path dir = scratch / "team";
  fs::create_directory(dir);
  write_file(dir / name, "RMCE01");
  set_ownership(scratch, {unprivileged_user, unprivileged_user, 0755});
  set_ownership(dir, {unprivileged_user, team, 02770});
  set_ownership(dir / name, source);
  return dir;
}

// Runs pairling on dir, as root or as the unprivileged user, with the umask given.
run_result run_pairling_with_umask(const fs::path& dir, bool by_root, std::uint32_t mask) {
  const std::uint32_t umask_before = set_umask(mask);
  run_result result =
      run_pairling({dir.string()}, by_root ? run_options{} : run_options{.unprivileged = true});
  set_umask(umask_before);
  return result;
}

// The bytes the calls that write a file's data wrote, as strace's trace of them says.
std::uint64_t bytes_written(const fs::path& trace) {
  std::ifstream lines(trace);
  std::uint64_t bytes = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t result = line.rfind(") = ");
    if ((line.find("pwrite64(") == std::string::npos &&
         line.find("copy_file_range(") == std::string::npos) ||
        result == std::string::npos || line.compare(result + 4, 1, "-") == 0) {
      continue;
    }
    bytes += std::stoull(line.substr(result + 4));
  }
  return bytes;
}

// The time the pauses in strace's trace asked for, in nanoseconds, whatever they took.
long long nanoseconds_paused(const fs::path& trace) {
  std::ifstream lines(trace);
  long long paused = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t seconds = line.find("tv_sec=");
    const std::size_t nanoseconds = line.find("tv_nsec=");
    if (line.find("nanosleep(") == std::string::npos || seconds == std::string::npos ||
        nanoseconds == std::string::npos) {
      continue;
    }
    paused += std::stoll(line.substr(seconds + 7)) * 1'000'000'000 +
              std::stoll(line.substr(nanoseconds + 8));
  }
  return paused;
}

// Expects the run on dir to have copied its link a.szs to "not for everyone", where copied, or to
// have refused it.
void expect_link_judged(const run_result& result, const fs::path& dir, bool copied) {
  if (copied) {
    EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "a_d.szs"), "not for everyone");
  } else {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected_error("error:fail to copy a.szs"));
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a_d.szs")));
  }
}

}  // namespace

TEST(SharedMachine, FollowsALinkOnlyWhereItLendsNobodyElsesRights) {
  // Every link on the way to the file, the source's own or one its target passes through, must be
  // the runner's or the file's owner's.
  if (!running_as_root()) GTEST_SKIP() << posix_needs("root, to make files of other users");
  constexpr std::uint32_t mallory = unprivileged_user;
  constexpr std::uint32_t bob = 4343;  // whose file is private
  struct link {
    const char* name;  // in the folder
    std::uint32_t owner;
    const char* target;  // one that starts with "/" is taken from the scratch directory
  };
  struct row {
    const char* what;
    std::uint32_t runner;
    std::uint32_t file_owner;  // of private/secret, beside the folder
    std::vector<link> links;   // a.szs first
    bool copied;
  };
  const row rows[] = {
      {"somebody else's link to root's file",
       root_user,
       root_user,
       {{"a.szs", mallory, "../private/secret"}},
       false},
      {"root's own link", root_user, root_user, {{"a.szs", root_user, "/private/secret"}}, true},
      {"a link to its owner's own file",
       root_user,
       mallory,
       {{"a.szs", mallory, "/private/secret"}},
       true},
      {"root's link to somebody else's link to bob's file",
       root_user,
       bob,
       {{"a.szs", root_user, "builds/latest"}, {"builds/latest", mallory, "../../private/secret"}},
       false},
      {"root's link to bob's link to bob's file",
       root_user,
       bob,
       {{"a.szs", root_user, "builds/latest"}, {"builds/latest", bob, "../../private/secret"}},
       true},
      {"a chain of bob's links to bob's file",
       root_user,
       bob,
       {{"a.szs", bob, "hop"},
        {"hop", bob, "builds/latest"},
        {"builds/latest", bob, "/private/secret"}},
       true},
      {"a directory link somebody else planted on the way",
       root_user,
       bob,
       {{"a.szs", root_user, "box/secret"}, {"box", mallory, "../private"}},
       false},
      {"bob's directory link on the way",
       root_user,
       bob,
       {{"a.szs", root_user, "box/secret"}, {"box", bob, "/private"}},
       true},
      {"links that lead to each other",
       root_user,
       root_user,
       {{"a.szs", root_user, "hop"}, {"hop", root_user, "a.szs"}},
       false},
      {"a user's link to bob's link to root's file",
       mallory,
       root_user,
       {{"a.szs", mallory, "hop"}, {"hop", bob, "../private/secret"}},
       false},
      {"a user's link to root's link to root's file",
       mallory,
       root_user,
       {{"a.szs", mallory, "hop"}, {"hop", root_user, "../private/secret"}},
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // And again where /proc is not mounted, where a Linux build walks the portable way.
    std::vector<run_options> runs = {{.unprivileged = r.runner != root_user}};
    if (!PROGRAMS_SANITIZED) {
      runs.push_back({.unprivileged = r.runner != root_user, .without_proc = true});
    }
    for (const run_options& options : runs) {
      SCOPED_TRACE(options.without_proc ? "without /proc" : "with /proc");
      scoped_temp_dir scratch;
      const fs::path private_dir = scratch.path() / "private";
      const fs::path dir = scratch.path() / "theirs";
      fs::create_directories(private_dir);
      fs::create_directories(dir / "builds");
      write_file(private_dir / "secret", "not for everyone");
      set_ownership(scratch.path(), {root_user, root_user, 0755});
      set_ownership(private_dir / "secret", {r.file_owner, r.file_owner, 0644});
      // Private but to root, which reads everything anyway; a user's run must read it to copy it.
      set_ownership(private_dir,
                    {r.file_owner, r.file_owner, r.runner == root_user ? 0700U : 0755U});
      for (const fs::path& folder : {dir, dir / "builds"}) {
        set_ownership(folder, {mallory, mallory, 0755});
      }
      for (const link& l : r.links) {
        const std::string target =
            l.target[0] == '/' ? scratch.path().string() + l.target : l.target;
        fs::create_symlink(target, dir / l.name);
        set_ownership(dir / l.name, {l.owner, l.owner, 0});
      }

      expect_link_judged(run_pairling({dir.string()}, options), dir, r.copied);
    }
  }
}

#ifdef _WIN32
TEST(SharedMachine, AWindowsLinkIsFollowedWhereItsOwnerLendsNobodyElsesRights) {
  // The runner's own, the Administrators group's, or the owner's of the file it leads to.
  constexpr const char* me = "S-1-5-21-1-2-3-1001";
  constexpr const char* bob = "S-1-5-21-1-2-3-1002";
  constexpr const char* carol = "S-1-5-21-1-2-3-1003";
  constexpr const char* administrators = "S-1-5-32-544";
  struct row {
    const char* what;
    const char* link_owner;
    const char* file_owner;
    bool followed;
  };
  const row rows[] = {
      {"the runner's own link to another's file", me, bob, true},
      {"the Administrators' link to another's file", administrators, bob, true},
      {"another's link to that user's own file", bob, bob, true},
      {"another's link to the runner's file", bob, me, false},
      {"another's link to a third user's file", bob, carol, false},
      {"another's link to a file whose owner is unknown", bob, "", false},
      {"a link whose owner is unknown, to a file whose owner is too", "", "", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(link_lends_no_rights(r.link_owner, me, r.file_owner), r.followed) << r.what;
  }
}
#endif

TEST(SharedMachine, AWindowsLinkToAFileIsFollowedOnlyWhereItLendsNobodyElsesRights) {
  if (is_posix_system()) GTEST_SKIP() << "POSIX systems' links are judged above";
  constexpr const char* administrators = "S-1-5-32-544";
  constexpr const char* users = "S-1-5-32-545";  // an owner neither the runner nor the file's
  struct row {
    const char* what;
    const char* link_owner;  // null: the runner
    const char* file_owner;  // null: the runner
    bool copied;
  };
  const row rows[] = {
      {"the runner's own link", nullptr, nullptr, true},
      {"the Administrators' link", administrators, nullptr, true},
      {"another owner's link to the runner's file", users, nullptr, false},
      {"another owner's link to that owner's file", users, users, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    write_file(scratch.path() / "secret", "not for everyone");
    if (!make_file_link(dir / "a.szs", scratch.path() / "secret")) {
      GTEST_SKIP() << "no link that programs see as one can be made here (wine shows a link as "
                      "the file it leads to)";
    }
    if ((r.file_owner != nullptr && !give_entry_to(scratch.path() / "secret", r.file_owner)) ||
        (r.link_owner != nullptr && !give_entry_to(dir / "a.szs", r.link_owner))) {
      std::cout << "skipped " << r.what << ": files cannot be given to others here\n";
      continue;
    }
    expect_link_judged(run_pairling({dir.string()}), dir, r.copied);
  }
}

TEST(SharedMachine, ALinkSwappedOnTheWayIsJudgedByTheLinkFollowed) {
  // Another user's link to root's private file, swapped for a link of root's the moment after
  // root's run has opened what the first leads to, or read where it leads.
  if (!running_as_root() || !can_trace()) GTEST_SKIP() << posix_needs("root and strace");
  struct row {
    const char* what;
    const char* call;
    const char* mark;  // in the call's line in the trace
  };
  const row rows[] = {
      // Only the open of a file to read it is asked not to take a terminal.
      {"as what it leads to is opened", "openat", "O_NOCTTY"},
      {"as the link is read", "readlinkat", "../secret"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = scratch.path() / "d";
    const fs::path trace = scratch.path() / "trace";
    write_file(scratch.path() / "secret", "root's own");
    set_ownership(scratch.path() / "secret", {root_user, root_user, 0600});
    const auto plant = [&] {
      fs::remove_all(dir);
      fs::create_directory(dir);
      fs::create_symlink("../secret", dir / "a.szs");
      set_ownership(dir / "a.szs", {unprivileged_user, unprivileged_user, 0});
      fs::create_symlink("../secret", dir / "roots-link");
    };
    // A first run, traced, tells which call that is.
    plant();
    run_program(strace_program, traced_pairling(trace, r.call, {}, dir));
    const int moment = call_number(trace, r.call, r.mark);
    ASSERT_GT(moment, 0) << "the run made no such call";

    plant();
    bool stopped = false;
    const run_result result = run_stopped_after(
        trace, r.call, moment, dir, [&] { fs::rename(dir / "roots-link", dir / "a.szs"); },
        stopped);
    ASSERT_TRUE(stopped) << "the run never stopped there";
    EXPECT_EQ(result.err, expected_error("error:fail to copy a.szs"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a_d.szs")));
  }
}

#ifndef _WIN32
TEST(SharedMachine, ACopyBeingWrittenGrantsNobodyMoreThanItsSource) {
  // Its owner writes it; its group (which may be another than source's) and everybody else may
  // do only what source lets both do.
  struct row {
    mode_t kept;
    mode_t made;
  };
  const row rows[] = {
      {0644, 0644}, {0755, 0755}, {0640, 0600}, {0604, 0600}, {0666, 0644},
      {0777, 0755}, {0444, 0644}, {0751, 0711}, {0000, 0600},
  };
  for (const row& r : rows) {
    EXPECT_EQ(creation_mode(r.kept), r.made) << std::oct << r.kept;
  }
}
#endif

#ifdef _WIN32
TEST(SharedMachine, AnAccessListGrantsNoMoreOnlyWhereEveryRightItAllowsIsAllowedAlready) {
  // The folder's list a new copy takes is kept only where it grants no more than its source's.
  struct row {
    const char* made;     // null: no list
    const char* granted;  // the source's
    bool no_more;
  };
  const row rows[] = {
      {"D:(A;;FA;;;SY)(A;;FR;;;WD)", "D:(A;;FA;;;SY)(A;;FR;;;WD)", true},
      {"D:(A;;FR;;;WD)", "D:(A;;FR;;;SY)(A;;FA;;;WD)", true},
      {"D:(A;;FA;;;SY)(A;;FR;;;WD)", "D:(A;;FA;;;SY)", false},
      {"D:(A;;FA;;;SY)", "D:(A;;FR;;;SY)", false},
      // Generic rights are a file's own, on either side.
      {"D:(A;;GR;;;SY)", "D:(A;;FR;;;SY)", true},
      {"D:(A;;FA;;;SY)", "D:(A;;GA;;;SY)", true},
      // A denial in the copy's only takes away; one in the source's may take back what it allows.
      {"D:(D;;FW;;;WD)(A;;FA;;;SY)", "D:(A;;FA;;;SY)", true},
      {"D:(A;;FR;;;SY)", "D:(D;;FR;;;SY)(A;;FA;;;SY)", false},
      // What is meant only for the files of a folder applies to no file.
      {"D:(A;OICIIO;FA;;;WD)(A;;FR;;;SY)", "D:(A;;FR;;;SY)", true},
      {"D:(A;;FR;;;WD)", "D:(A;OICIIO;FA;;;WD)", false},
      // Who is in which group is not looked up: an entry for Users is not matched by everybody's.
      {"D:(A;;FR;;;BU)", "D:(A;;FR;;;WD)", false},
      // No list lets everybody do everything; an empty one, nobody anything.
      {"D:(A;;FA;;;WD)", nullptr, true},
      {nullptr, "D:(A;;FA;;;WD)", false},
      {"D:", "D:(A;;FR;;;SY)", true},
  };
  const auto list_of = [](const char* text, PSECURITY_DESCRIPTOR& descriptor) -> PACL {
    // Null itself: wine reads "D:NO_ACCESS_CONTROL" as an empty list.
    if (text == nullptr) return nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
    return list;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.made ? r.made : "no list") + " against " +
                 (r.granted ? r.granted : "no list"));
    PSECURITY_DESCRIPTOR made = nullptr;
    PSECURITY_DESCRIPTOR granted = nullptr;
    EXPECT_EQ(grants_no_more(list_of(r.made, made), list_of(r.granted, granted)), r.no_more);
    LocalFree(made);
    LocalFree(granted);
  }
}
#endif

TEST(SharedMachine, APartnerGrantsNobodyMoreThanItsSource) {
  const run_options as_user{.unprivileged = true};
  if (unsupported(as_user)) GTEST_SKIP() << posix_needs("root, to run as another user");
  constexpr std::uint32_t other = 4343;  // a group the unprivileged user is not in
  struct row {
    const char* what;
    bool by_root;
    std::uint32_t umask;  // the runner's
    ownership source;
    ownership partner;
  };
  const row rows[] = {
      {"a user's file keeps its group",
       false,
       022,
       {unprivileged_user, unprivileged_user, 0640},
       {unprivileged_user, unprivileged_user, 0640}},
      {"a group the user cannot give: its bits are cleared",
       false,
       022,
       {unprivileged_user, other, 0640},
       {unprivileged_user, team, 0600}},
      {"root gives any group", true, 022, {root_user, other, 0640}, {root_user, other, 0640}},
      {"the runner's umask takes its bits away, as from a copy by cp",
       false,
       027,
       {unprivileged_user, unprivileged_user, 0777},
       {unprivileged_user, unprivileged_user, 0750}},
      {"no set-ID or sticky bit",
       false,
       0,
       {unprivileged_user, unprivileged_user, 07755},
       {unprivileged_user, unprivileged_user, 0755}},
      {"root's copy of a user's file: nobody else writes it",
       true,
       0,
       {unprivileged_user, unprivileged_user, 0666},
       {root_user, unprivileged_user, 0644}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = team_folder_with(scratch.path(), "d.szs", r.source);
    const run_result result = run_pairling_with_umask(dir, r.by_root, r.umask);
    EXPECT_EQ(result.out, copy_report({{"d_d.szs", "d.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ownership_of(dir / "d_d.szs"), r.partner);
  }
}

TEST(SharedMachine, APartnersAccessListGrantsNobodyMoreThanItsSources) {
  // Windows' rights: what the partner's access list allows a SID, that of its source allows it or
  // everybody. "ME" is the user running.
  if (is_posix_system()) GTEST_SKIP() << "access lists are Windows' rights";
  constexpr const char* everybody = "S-1-1-0";
  struct row {
    const char* what;
    const char* list;      // the source's, in a security descriptor's text form
    std::uint32_t mode{};  // or, where there is none, its POSIX permission bits under wine
  };
  const row rows[] = {
      {"its owner's and the system's alone", "D:P(A;;FA;;;SY)(A;;FA;;;ME)"},
      {"read by everybody", "D:(A;;FA;;;SY)(A;;FA;;;ME)(A;;FR;;;WD)"},
      {"its owner may only read it", "D:P(A;;FR;;;ME)(A;;FA;;;SY)"},
      {"written by nobody", "D:P(D;;FW;;;WD)(A;;FA;;;ME)(A;;FR;;;WD)"},
      {"private on the POSIX side", nullptr, 0600},
      {"read by everybody on the POSIX side", nullptr, 0644},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir dir;
    const fs::path source = dir.path() / "plan.szs";
    write_file(source, "RMCE01");
    if (r.list != nullptr) {
      ASSERT_TRUE(set_access_list(source, r.list));
    } else if (!set_posix_mode(source, r.mode)) {
      std::cout << "skipped " << r.what << ": no POSIX side here\n";
      continue;
    }

    const run_result result = run_pairling({dir.path().string()});
    EXPECT_EQ(result.out, copy_report({{"plan_d.szs", "plan.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir.path() / "plan_d.szs"), "RMCE01");
    std::map<std::string, std::uint32_t> granted = rights_allowed(source);
    for (const auto& [sid, rights] : rights_allowed(dir.path() / "plan_d.szs")) {
      EXPECT_EQ(rights & ~(granted[sid] | granted[everybody]), 0U)
          << sid << std::hex << " " << rights;
    }
  }
}

TEST(SharedMachine, AnAclsMaskGrantsTheSourcesGroupNothingThroughItsPartner) {
  // Where a file has an access ACL, its mode's group bits are the ACL's mask: what its group's
  // own entry may grant at most, not what it grants.
  const run_options as_user{.unprivileged = true};
  const fs::path setfacl = "/usr/bin/setfacl";
  if (unsupported(as_user) || !fs::exists(setfacl) || !drops_inherited_acls()) {
    GTEST_SKIP() << posix_needs(
        "root, to run as another user, setfacl, and a build that reads ACLs");
  }
  const std::string root_reads = ",u:" + std::to_string(root_user);
  struct row {
    const char* what;
    bool by_root;
    std::string acl;  // the source's, which sets its mode's group bits to the mask
    std::uint32_t shown;
    std::uint32_t partner;
  };
  const row rows[] = {
      {"the group reads nothing, root does", false, "u::rw,g::-,o::-" + root_reads + ":r", 0640,
       0600},
      {"and root's run", true, "u::rw,g::-,o::-" + root_reads + ":r", 0640, 0600},
      {"the group reads, root writes too", false, "u::rw,g::r,o::-" + root_reads + ":rw", 0660,
       0640},
      {"the group may write, but the mask lets it only read", false,
       "u::rw,g::rw,o::-" + root_reads + ":r,m::r", 0640, 0640},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir =
        team_folder_with(scratch.path(), "plan.szs", {unprivileged_user, unprivileged_user, 0600});
    const run_result acl = run_program(setfacl, {"--set", r.acl, (dir / "plan.szs").string()});
    if (acl.status != 0) GTEST_SKIP() << "no ACLs on this file system: " << acl.err;
    ASSERT_EQ(ownership_of(dir / "plan.szs").mode, r.shown);

    // No umask, which would take the group's write away whatever the ACL grants.
    const run_result result = run_pairling_with_umask(dir, r.by_root, 0);
    EXPECT_EQ(result.out, copy_report({{"plan_d.szs", "plan.szs"}}));
    EXPECT_EQ(result.status, 0);
    const ownership partner = ownership_of(dir / "plan_d.szs");
    EXPECT_EQ(partner.group, unprivileged_user);
    EXPECT_EQ(partner.mode, r.partner) << std::oct << partner.mode;
  }
}

TEST(SharedMachine, APassThroughFileSystemThatRefusesOneSourcesAclReadsAnothers) {
  // A FUSE driver that passes calls through to the disks it shows as one (a pool of disks, bindfs
  // here) shows all their files on one device: a file of a disk that keeps no ACLs (ramfs here)
  // refuses its ACL, and a file of another still has one, whose mask shows its group more than
  // the group's entry grants.
  const fs::path setfacl = "/usr/bin/setfacl";
  const fs::path mount_program = "/usr/bin/mount";
  if (!is_posix_system() || !running_as_root() || !fs::exists(setfacl) ||
      !fs::exists(mount_program) || !drops_inherited_acls()) {
    GTEST_SKIP() << posix_needs("root, mount, setfacl and a build that reads ACLs");
  }
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const fs::path no_acls = scratch.path() / "no-acls";
  fs::create_directory(no_acls);
  if (run_program(mount_program, {"-t", "ramfs", "pairling-test", no_acls.string()}).status != 0) {
    GTEST_SKIP() << "no ramfs here";
  }
  const mount_guard ramfs{no_acls};
  write_file(no_acls / "a.szs", "A");
  write_file(dir / "a.szs", "");
  ASSERT_EQ(
      run_program(mount_program, {"--bind", (no_acls / "a.szs").string(), (dir / "a.szs").string()})
          .status,
      0);
  const mount_guard bound{dir / "a.szs"};
  write_file(dir / "b.szs", "B");
  const run_result acl =
      run_program(setfacl, {"--set", "u::rw,g::-,o::-,m::r", (dir / "b.szs").string()});
  if (acl.status != 0) GTEST_SKIP() << "no ACLs here: " << acl.err;
  ASSERT_EQ(ownership_of(dir / "b.szs").mode, 0640U);
  const second_mount pool(dir, scratch.path() / "pool");
  if (!pool.mounted()) GTEST_SKIP() << posix_needs("bindfs");

  const run_result result = run_pairling({pool.root().string()});
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ownership_of(dir / "b_d.szs").mode & 0070, 0U)
      << std::oct << ownership_of(dir / "b_d.szs").mode;
}

TEST(SharedMachine, AFoldersDefaultAclReadsNoPartnerWhoseSourceItCannotRead) {
  const run_options as_user{.unprivileged = true};
  const fs::path setfacl = "/usr/bin/setfacl";
  if (unsupported(as_user) || !fs::exists(setfacl) || !drops_inherited_acls()) {
    GTEST_SKIP() << posix_needs(
        "root, to run as another user, setfacl, and a build that drops ACLs");
  }
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "team";
  fs::create_directory(dir);
  set_ownership(scratch.path(), {root_user, root_user, 0755});
  set_ownership(dir, {root_user, root_user, 0755});
  // A private archive, with no ACL of its own; then the folder's owner has every file made in the
  // folder read by it, through a default ACL.
  write_file(dir / "d.szs", "RMCE01");
  set_ownership(dir / "d.szs", {root_user, root_user, 0640});
  const run_result acl = run_program(
      setfacl, {"-d", "-m", "u:" + std::to_string(unprivileged_user) + ":r", dir.string()});
  if (acl.status != 0) GTEST_SKIP() << "no ACLs on this file system: " << acl.err;

  const run_result result = run_pairling({dir.string()});
  EXPECT_EQ(result.out, copy_report({{"d_d.szs", "d.szs"}}));
  // Its owner reads neither the source nor the partner.
  for (const char* name : {"d.szs", "d_d.szs"}) {
    SCOPED_TRACE(name);
    const run_result read = run_program(DISCPROBE_PATH, {(dir / name).string()}, as_user);
    EXPECT_EQ(read.status, status_cannot_open);
  }
}

TEST(SharedMachine, ADefaultAclNamingAUserReadsNoPrivatePartnerOnADiskOrAShare) {
  // The folder's default ACL (the server's, on a share) gives a user every right on what is made
  // there: the partner of a source only its owner may read is not readable by that user, made on
  // a disk, or on a share at once or one after another.
  const run_options as_user{.unprivileged = true};
  const fs::path setfacl = "/usr/bin/setfacl";
  if (unsupported(as_user) || !fs::exists(setfacl)) {
    GTEST_SKIP() << posix_needs("root, to run as another user, and setfacl");
  }
  struct row {
    const char* what;
    const char* share;     // its kind; none for a disk
    std::uint32_t folder;  // the folder's mode: others renaming in it, a share copies one by one
  };
  const row rows[] = {{"a disk", "", 0755},
                      {"a share, copies at once", "sshfs", 0755},
                      {"a share, one after another", "sshfs", 02777}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    set_ownership(scratch.path(), {root_user, root_user, 0755});
    std::unique_ptr<network_share> share;
    fs::path served = scratch.path();
    fs::path seen = scratch.path();
    if (*r.share != '\0') {
      share = std::make_unique<network_share>(r.share, scratch.path());
      if (!share->mounted()) {
        std::cout << "skipped: " << share->why_not() << "\n";
        continue;
      }
      served = share->served();
      seen = share->root();
    }
    const fs::path dir = served / "team";
    fs::create_directory(dir);
    write_file(dir / "p.szs", "RMCE01");
    set_ownership(dir / "p.szs", {root_user, root_user, 0600});
    ASSERT_TRUE(set_posix_mode(dir, r.folder));
    const run_result acl = run_program(
        setfacl, {"-d", "-m", "u:" + std::to_string(unprivileged_user) + ":rwx", dir.string()});
    if (acl.status != 0) GTEST_SKIP() << "no ACLs on this file system: " << acl.err;
    // Another program's file made there with group bits: the ACL lets the user read it.
    write_file(dir / "notes", "RMCE01");

    const run_result result = run_pairling({(seen / "team").string()});
    EXPECT_EQ(result.out, copy_report({{"p_d.szs", "p.szs"}}));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto read_as_user = [&](const char* name) {
      return run_program(DISCPROBE_PATH, {(dir / name).string()}, as_user).status;
    };
    ASSERT_EQ(read_as_user("notes"), 1) << "the user cannot reach the folder";
    EXPECT_EQ(read_as_user("p.szs"), status_cannot_open);
    EXPECT_EQ(read_as_user("p_d.szs"), status_cannot_open);
  }
}

TEST(SharedMachine, NeverOpensAFifoSwappedInForASource) {
  if (!opens_only_regular_files()) GTEST_SKIP() << "this build looks at a source, then opens it";
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to stop the run before the open");
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const fs::path fifo = scratch.path() / "fifo";
  ASSERT_TRUE(make_fifo(fifo));
  const open_counter_handle opens = count_opens(fifo);
  if (!opens) GTEST_SKIP() << "the opens of a file cannot be counted here";
  write_file(dir / "a.szs", "A");

  // A first run tells which call comes just before the source's open; the second stops there,
  // and the source becomes a link to the FIFO: a look at it before the open saw a regular file.
  const fs::path trace = scratch.path() / "trace";
  run_program(strace_program, traced_pairling(trace, "all", {}, dir));
  const traced_call before = call_before(trace, ", \"a.szs\", O_");
  ASSERT_FALSE(before.name.empty()) << "the source was never opened";
  fs::remove(dir / "a_d.szs");
  bool stopped = false;
  const run_result result = run_stopped_after(
      trace, before.name, before.number, dir,
      [&] {
        fs::remove(dir / "a.szs");
        fs::create_symlink(fifo, dir / "a.szs");
      },
      stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(opens_counted(*opens), 0);
  EXPECT_EQ(result.err, expected_error("error:fail to copy a.szs"));
  EXPECT_EQ(result.status, pairling_failure);
}

TEST(SharedMachine, ASourceGrownAfterItWasLookedAtFailsItsCopyWithoutWritingMore) {
  // Another user extends a source by a terabyte of holes the moment after the run has looked at
  // its size. On a small file system, so that a run that copied the rest would fill only that.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to stop the run before it reads");
  struct row {
    const char* what;
    std::string content;
  };
  const row rows[] = {{"an empty archive", ""}, {"a small one", "AB"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    if (!mount_small_file_system(dir, 4 * MiB)) GTEST_SKIP() << posix_needs("root, to mount");
    const mount_guard guard{dir};
    const fs::path trace = scratch.path() / "trace";
    write_file(dir / "g.szs", r.content);
    // A first run, traced, tells which open makes the copy: the source's size is known by then.
    run_program(strace_program, traced_pairling(trace, "openat", {}, dir));
    const int moment = call_number(trace, "openat", temporary_made);
    ASSERT_GT(moment, 0) << "the run made no copy";
    fs::remove(dir / "g_d.szs");

    bool stopped = false;
    const run_result result = run_stopped_after(
        trace, "openat", moment, dir,
        [&] { fs::resize_file(dir / "g.szs", std::uintmax_t{1} << 40); }, stopped,
        "pwrite64,copy_file_range");
    ASSERT_TRUE(stopped) << "the run never stopped as it made its copy";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected_error("error:fail to copy g.szs"));
    EXPECT_EQ(result.status, pairling_failure);
    EXPECT_LE(bytes_written(trace), r.content.size());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"g.szs"});
  }
}

TEST(SharedMachine, ARunNeverWaitsForALockAnotherProcessHolds) {
  // Anyone who can read a folder can hold its lock for ever. A run copies all the same, and still
  // clears what killed runs left.
  if (!is_posix_system()) GTEST_SKIP() << "the lock cannot be held from the tests here";
  scoped_temp_dir dir;
  const std::string left = temporary_name(this_host_mark(), dead_process(), 0x1234);
  write_files(dir.path(), {{"a.szs", "A"}, {left, "partial"}});
  const held_lock_handle lock = hold_directory_lock(dir.path());
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(fs::exists(dir.path() / left));
}

TEST(SharedMachine, NeitherProgramWaitsSilentlyForALeaseAnotherProgramHolds) {
  // A file server holds a lease on each file its clients hold open, and gives it up when the
  // system asks; this holder never does, and an open that waits for it would wait the system's
  // break time (45 s) without a word.
  if (!is_posix_system()) GTEST_SKIP() << "no leases on this system";
  struct row {
    const char* what;
    bool by_another_user;  // the file's owner, who holds the lease, is another user than root
  };
  const row rows[] = {{"the runner's own file", false}, {"another user's file", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.by_another_user && !running_as_root()) {
      std::cout << "skipped: a lease another user holds needs root, to be that user\n";
      continue;
    }
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    write_file(dir / "a.szs", "RMCP01");
    if (r.by_another_user) give_to_unprivileged_user(scratch.path());
    const held_lease_handle lease = hold_write_lease(dir / "a.szs", r.by_another_user);
    if (!lease) GTEST_SKIP() << "no lease can be taken on a file here";

    // Each ends on its own, with its failure: the guard of the process runner kills a run that
    // takes a minute, which would then end with SIGKILL's status.
    const run_result copy = run_pairling({dir.string()});
    EXPECT_EQ(copy.out, "");
    EXPECT_EQ(copy.err, "waiting for a.szs, which another program holds\n" +
                            expected_error("error:fail to copy a.szs"));
    EXPECT_EQ(copy.status, pairling_failure);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a_d.szs")));
    const std::string image = (dir / "a.szs").string();
    const run_result probe = run_program(DISCPROBE_PATH, {image});
    EXPECT_EQ(probe.err, expected_error("error:cannot open " + image));
    EXPECT_EQ(probe.status, status_cannot_open);
  }
}

TEST(SharedMachine, ARunWaitsForLeasesAboutTwoSecondsInAllAndSaysForWhichSource) {
  // However many of its sources other programs hold, a run waits for them no longer in all than
  // for one that is never let go, and says which source it waits for. The pauses strace saw the
  // run ask for are added up: the wait asked for, not one measured.
  if (!is_posix_system()) GTEST_SKIP() << "no leases on this system";
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to see the run's pauses");
  struct row {
    const char* what;
    std::vector<std::string> let_go;  // held, and let go when the system asks
    std::string held;                 // held, never let go
  };
  const row rows[] = {{"one source held", {}, "b.szs"},
                      {"three let go first", {"a.szs", "b.szs", "c.szs"}, "d.szs"}};
  std::vector<long long> paused;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    write_files(dir,
                {{"a.szs", "A"}, {"b.szs", "B"}, {"c.szs", "C"}, {"d.szs", "D"}, {"e.szs", "E"}});
    std::vector<held_lease_handle> leases;
    for (const std::string& name : r.let_go)
      leases.push_back(hold_write_lease(dir / name, false, [] {}));
    leases.push_back(hold_write_lease(dir / r.held, false));
    if (std::find(leases.begin(), leases.end(), nullptr) != leases.end()) {
      GTEST_SKIP() << "no lease can be taken on a file here";
    }
    const fs::path trace = scratch.path() / "trace";
    const run_result result =
        run_program(strace_program, traced_pairling(trace, "nanosleep,clock_nanosleep", {}, dir));
    copies made;
    std::string waits;
    for (const char* name : {"a.szs", "b.szs", "c.szs", "d.szs"}) {
      if (name == r.held) break;
      made.push_back({std::string(name, 1) + "_d.szs", name});
      if (std::find(r.let_go.begin(), r.let_go.end(), name) != r.let_go.end()) {
        waits += "waiting for " + std::string(name) + ", which another program holds\n";
      }
    }
    EXPECT_EQ(result.out, copy_lines(made));
    EXPECT_EQ(result.err, waits + "waiting for " + r.held + ", which another program holds\n" +
                              expected_error("error:fail to copy " + r.held));
    EXPECT_EQ(result.status, pairling_failure);
    for (const held_lease_handle& lease : leases) EXPECT_EQ(times_asked_to_let_go(*lease), 1);
    paused.push_back(nanoseconds_paused(trace));
  }
  EXPECT_GT(paused[0], 0);
  EXPECT_EQ(paused[1], paused[0]) << "a run held on four sources waited longer than on one";
}

TEST(SharedMachine, ARunClearsOnlyTheTemporariesOfItsUsersDeadRuns) {
  const std::string& here = this_host_mark();
  const std::string elsewhere = host_mark("elsewhere.example");
  scoped_temp_dir dir;
  // A partner's second name, left by a run killed between linking it and removing that name.
  const std::string second_name = temporary_name(here, dead_process(), 4);
  const file_list left = {{temporary_name(here, dead_process(), 1), "partial"},
                          {second_name, "named x_d.szs too"}};
  const file_list kept = {
      {"a.szs", "A"},
      {".pairling-notes.tmp", "another program's"},
      {".pairling-4242-0123456789abcdef.tmp", "not in the form"},
      {temporary_name(here, current_process(), 2), "a live run's"},
      {temporary_name(elsewhere, dead_process(), 3), "another machine's, written lately"}};
  write_files(dir.path(), left);
  write_files(dir.path(), kept);
  fs::create_hard_link(dir.path() / second_name, dir.path() / "x_d.szs");
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.status, 0);
  for (const auto& [name, content] : left) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& [name, content] : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << content;
  EXPECT_EQ(read_file(dir.path() / "x_d.szs"), "named x_d.szs too");
}

TEST(SharedMachine, ARunClearsADeadRunsTemporaryThatBearsItsOwnProcessId) {
  // Process IDs come round: a fresh wine server gives its first program the same one every time,
  // and a killed run's ID may be the next run's. That run has made nothing yet, so the temporary
  // is not its own.
  scoped_temp_dir dir;
  write_files(dir.path(), {{"a.szs", "A"}});
  std::string left;
  run_options options;
  options.before_it_runs = [&](std::uint64_t pid) {
    left = temporary_name(this_host_mark(), pid, 0x1d);
    write_files(dir.path(), {{left, "partial"}});
  };
  const run_result result = run_pairling({dir.path().string()}, options);
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(describe_directory(dir.path()), (entries{{"a.szs", "file:A"}, {"a_d.szs", "file:A"}}));
}

TEST(SharedMachine, ARunClearsOnlyTheFoldersOfItsUsersDeadRuns) {
  // A run on a share makes its temporaries in folders of its own, named as temporaries are. A
  // later run removes such a folder only where its name proves it a dead run's of this user, and
  // then only the temporaries in it: a folder that holds anything else stays, with all it holds.
  if (!is_posix_system()) GTEST_SKIP() << "only POSIX runs make folders of their own";
  const std::string& here = this_host_mark();
  struct row {
    const char* what;
    std::string folder;
    std::vector<std::string> temporaries;  // files named as temporaries, in the folder
    std::string_view other_entry;          // "file", "link" or nothing, in the folder too
    bool another_users;
    bool removed;
  };
  const row rows[] = {
      {"a dead run's, with its copies",
       temporary_name(here, dead_process(), 1),
       {temporary_name(here, dead_process(), 2), temporary_name(here, dead_process(), 3)},
       "",
       false,
       true},
      {"a dead run's, empty", temporary_name(here, dead_process(), 4), {}, "", false, true},
      {"a live run's",
       temporary_name(here, current_process(), 5),
       {temporary_name(here, current_process(), 6)},
       "",
       false,
       false},
      {"another machine's, written lately",
       temporary_name(host_mark("elsewhere.example"), dead_process(), 7),
       {temporary_name(host_mark("elsewhere.example"), dead_process(), 8)},
       "",
       false,
       false},
      {"a dead run's, holding a file of another program's",
       temporary_name(here, dead_process(), 9),
       {},
       "file",
       false,
       false},
      {"a dead run's, with a link planted in it",
       temporary_name(here, dead_process(), 10),
       {},
       "link",
       false,
       false},
      {"another user's",
       temporary_name(here, dead_process(), 11),
       {temporary_name(here, dead_process(), 12)},
       "",
       true,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.another_users && !running_as_root()) {
      std::cout << "skipped: another user's folder needs root, to give it away\n";
      continue;
    }
    scoped_temp_dir scratch;
    const fs::path dir = new_folder(scratch.path());
    const fs::path outside = scratch.path() / "outside";
    write_file(outside, "not the run's");
    write_files(dir, {{"a.szs", "A"}});
    const fs::path folder = dir / r.folder;
    fs::create_directory(folder);
    for (const std::string& name : r.temporaries) write_file(folder / name, "partial");
    fs::path other;
    if (r.other_entry == "file") {
      other = folder / "notes.txt";
      write_file(other, "another program's");
    } else if (r.other_entry == "link") {
      // Named as a temporary: only a regular file of the run's is removed, never a link.
      other = folder / temporary_name(here, dead_process(), 13);
      fs::create_symlink(outside, other);
    }
    if (r.another_users) {
      for (const std::string& name : r.temporaries) {
        set_ownership(folder / name, {unprivileged_user, unprivileged_user, 0600});
      }
      set_ownership(folder, {unprivileged_user, unprivileged_user, 0700});
    }
    const run_result result = run_pairling({dir.string()});
    EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !r.removed);
    if (!r.removed && r.other_entry.empty()) {
      for (const std::string& name : r.temporaries) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
      }
    }
    if (!other.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(other)));
    }
    EXPECT_EQ(read_file(outside), "not the run's");
  }
}

TEST(SharedMachine, ALinkNamedAsARunsFolderIsNotFollowed) {
  // A link planted under a dead run's folder's name, to a folder of someone's: neither it nor
  // anything it leads to is removed.
  if (!is_posix_system()) GTEST_SKIP() << "only POSIX runs make folders of their own";
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  const fs::path target = scratch.path() / "someones";
  fs::create_directory(target);
  const std::string inside = temporary_name(this_host_mark(), dead_process(), 2);
  write_file(target / inside, "someone's");
  write_files(dir, {{"a.szs", "A"}});
  const fs::path link = dir / temporary_name(this_host_mark(), dead_process(), 1);
  fs::create_directory_symlink(target, link);
  const run_result result = run_pairling({dir.string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target / inside), "someone's");
}

TEST(SharedMachine, ARunThroughAnotherMountLeavesALiveRunsTemporaryAlone) {
  // Two machines on one share, or two mounts of one folder: neither sees the other's locks. One
  // run is held the moment its temporary is made; another, through the other mount, clears the
  // folder and copies; the first then goes on as if it had been alone.
  if (!can_trace()) GTEST_SKIP() << posix_needs("strace, to hold a run");
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "shared";
  fs::create_directory(dir);
  const second_mount one(dir, scratch.path() / "one");
  const second_mount two(dir, scratch.path() / "two");
  if (!one.mounted() || !two.mounted()) GTEST_SKIP() << posix_needs("root and bindfs");
  const fs::path trace = scratch.path() / "trace";
  write_files(dir, {{"a.szs", "A"}});
  // A first run, traced, tells which open makes the temporary. io_uring is refused, so that the
  // run copies one after another into temporaries in the folder itself (a run's folders on a
  // share: RemovingLeftovers in pairling_test.cpp).
  run_program(strace_program, traced_pairling(trace, "openat", refusing_io_uring, one.root()));
  const int moment = call_number(trace, "openat", "O_CREAT");
  ASSERT_GT(moment, 0) << "the run made no temporary under a name";
  fs::remove(one.root() / "a_d.szs");  // through the mount, which would remember it otherwise
  const entries before = describe_directory(dir);

  run_result other;
  entries while_held;
  bool stopped = false;
  const run_result first = run_stopped_after(
      trace, "openat", moment, one.root(),
      [&] {
        other = run_pairling({two.root().string()});
        while_held = describe_directory(dir);
      },
      stopped, {}, {}, refusing_io_uring);
  ASSERT_TRUE(stopped) << "the run never stopped as it made its temporary";
  EXPECT_EQ(other.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(while_held.size(), 3U) << "the held run's temporary is gone";
  // The partner was there before the held run could name its own: it is not this run's copy.
  EXPECT_EQ(first.out, copy_report({}));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(describe_directory(dir), with_partners(before, {{"a_d.szs", "a.szs"}}));
}

TEST(SharedMachine, ARunLeavesTheTemporaryOfALiveRunInAnotherPidNamespaceAlone) {
  // A run in a container of its own (a PID namespace) is held as it flushes its copy, whose
  // temporary names it by a PID that no process has on the host; a run on the host then clears
  // the folder and copies.
  const fs::path unshare = "/usr/bin/unshare";
  if (!running_as_root() || !can_trace() || !fs::exists(unshare)) {
    GTEST_SKIP() << posix_needs("root, strace and unshare");
  }
  if (!marks_pid_namespaces()) GTEST_SKIP() << "this build's temporaries mark no PID namespace";
  scoped_temp_dir scratch;
  const fs::path dir = scratch.path() / "shared";
  fs::create_directory(dir);
  // Through a FUSE mount, where files cannot be made without a name, with io_uring refused, so
  // that the copy is made in the folder itself and flushed as its own call.
  const second_mount one(dir, scratch.path() / "one");
  if (!one.mounted()) GTEST_SKIP() << posix_needs("bindfs");
  write_files(dir, {{"a.szs", "A"}});
  // The PIDs near the top of the range are free on the host, unless it has used them all up.
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint64_t pid_max = 0;
  pid_max_file >> pid_max;
  ASSERT_GT(pid_max, 1000U);
  const std::uint64_t held_pid = pid_max - 500;
  const std::vector<std::string> in_namespace = {
      unshare.string(),
      "--pid",
      "--fork",
      "--mount-proc",
      "/bin/sh",
      "-c",
      "echo " + std::to_string(held_pid - 1) +
          " > /proc/sys/kernel/ns_last_pid && \"$0\" \"$1\"; exit $?"};

  const fs::path trace = scratch.path() / "trace";
  run_result other;
  entries held;
  entries after_other;
  bool stopped = false;
  const run_result first = run_stopped_after(
      trace, "fsync", 1, one.root(),
      [&] {
        held = describe_directory(dir);
        other = run_pairling({one.root().string()});
        after_other = describe_directory(dir);
      },
      stopped, {}, in_namespace, refusing_io_uring);
  ASSERT_TRUE(stopped) << "the run never flushed its copy";
  const auto temporary = std::find_if(held.begin(), held.end(), [](const auto& entry) {
    return is_temporary_file_name(entry.first);
  });
  ASSERT_NE(temporary, held.end()) << "the held run made no temporary under a name";
  std::string host;
  std::uint64_t pid = 0;
  ASSERT_TRUE(read_temporary_name(temporary->first, host, pid));
  ASSERT_EQ(pid, held_pid) << "the held run is not the process the test placed";
  EXPECT_EQ(after_other, with_partners(held, {{"a_d.szs", "a.szs"}}))
      << "the held run's temporary is gone";
  EXPECT_EQ(other.out, copy_report({{"a_d.szs", "a.szs"}}));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(first.out, copy_report({}));
  EXPECT_EQ(first.status, 0);
}

TEST(SharedMachine, ARunLeavesAnotherUsersTemporaryAlone) {
  // In a sticky folder nobody else could remove it; root's run does not either.
  const run_options as_user{.unprivileged = true};
  if (unsupported(as_user)) GTEST_SKIP() << posix_needs("root, to give a file to another user");
  scoped_temp_dir dir;
  const std::string theirs = temporary_name(this_host_mark(), dead_process(), 6);
  write_files(dir.path(), {{"a.szs", "A"}, {theirs, "partial"}});
  set_ownership(dir.path() / theirs, {unprivileged_user, unprivileged_user, 0600});
  const run_result result = run_pairling({dir.path().string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::exists(dir.path() / theirs));
}

TEST(SharedMachine, TemporaryNamesCannotBeGuessed) {
  // In a PID namespace of its own the run is process 1, and without /proc it copies through
  // temporary names: names made of the PID and a count would all be taken below, by entries
  // that no run removes.
  const run_options options{.without_proc = true};
  const fs::path unshare = "/usr/bin/unshare";
  if (unsupported(options) || !fs::exists(unshare)) GTEST_SKIP() << posix_needs("root and unshare");
  if (PROGRAMS_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs /proc";
  scoped_temp_dir scratch;
  const fs::path dir = new_folder(scratch.path());
  write_files(dir, {{"a.szs", "A"}, {"b.szs", "B"}});
  for (int i = 0; i < 100; ++i) {
    fs::create_directory(dir / (".pairling-1-" + std::to_string(i) + ".tmp"));
  }
  const run_result result =
      run_program(unshare, {"--pid", "--fork", PAIRLING_PATH, dir.string()}, options);
  EXPECT_EQ(result.out, copy_report({{"a_d.szs", "a.szs"}, {"b_d.szs", "b.szs"}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "b_d.szs"), "B");
}
