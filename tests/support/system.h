#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the tests need from the system, one file per system.

struct run_result {
  // The program's exit status as the program returned it: -1 and -2 come back as -1 and -2 on
  // every system, although POSIX shells show them as 255 and 254. A program ended by a signal
  // gives 1000 plus the signal number; one killed for running past the time limit, 1000 plus
  // SIGKILL's number on POSIX systems and 1000 on Windows.
  int status = 0;
  std::string out;  // line ends as a text-mode read gives them
  std::string err;
};

struct run_options {
  std::filesystem::path working_directory{};  // empty: the tests' own
  // The largest file the program may write, in bytes (0: no limit). POSIX systems only.
  std::uint64_t file_size_limit = 0;
  // Run as the unprivileged user "nobody", from a copy of the program that user can reach. POSIX
  // systems only, as root only.
  bool unprivileged = false;
  // Run where /proc is not mounted, so that files without a name cannot be given one (Linux, as
  // root only).
  bool without_proc = false;
  // Where standard output goes: captured; to a device that is always full; nowhere (closed); to
  // a terminal that passes bytes unchanged, captured; into a pipe that nobody reads until the
  // program ends; into a pipe whose reader has gone. All but the first on POSIX systems only.
  // Windows only: no handle at all (null), or INVALID_HANDLE_VALUE.
  enum class output {
    captured,
    full_device,
    closed,
    terminal,
    stalled,
    reader_gone,
    null_handle,
    invalid_handle
  } standard_output = output::captured;
  // Standard error goes to standard output, as with 2>&1.
  bool errors_into_output = false;
  // The most memory the program may map, in bytes (0: no limit). POSIX systems only.
  std::uint64_t memory_limit = 0;
  // Started with DETACHED_PROCESS, as a service or a script that wants no window starts it: no
  // console, and no standard handle handed over. Windows only.
  bool detached = false;
  // Called with the program's process ID once it exists and before it runs any of its own code:
  // what it is to find waiting for it can then name it.
  std::function<void(std::uint64_t pid)> before_it_runs{};
};

// Whether options asks for something this system cannot do.
bool unsupported(const run_options& options);

// A program started by start_program and not yet finished.
struct running_program;
struct running_program_deleter {
  void operator()(running_program* program) const;
};
using program_handle = std::unique_ptr<running_program, running_program_deleter>;

// Starts program with args (the program's own name excluded) and no standard input.
program_handle start_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const run_options& options = {});

// Waits for the program to end (killing it after a minute) and returns what it did.
run_result finish_program(program_handle program);

// Waits until the program, started with standard output stalled, has all but filled the pipe
// (less than a page is left), so that its writes wait for a reader from then on. Returns false
// when it has not within a minute.
bool wait_until_output_stalls(running_program& program);

// Ends the program at once, as a power cut or a kill would.
void kill_program(running_program& program);

// What a user or the system does to interrupt a program: Ctrl-C, a request to end (SIGTERM), and
// the terminal going away (SIGHUP).
enum class interruption { ctrl_c, terminate, hang_up };

// Interrupts the program. Returns the status the program ends with when it ends as the
// interruption asks, or 0 where this system cannot send the interruption.
int interrupt_program(running_program& program, interruption what);

// start_program and finish_program in one.
inline run_result run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const run_options& options = {}) {
  return finish_program(start_program(program, args, options));
}

// Whether pairling, killed mid-copy or cut off by a power cut, can leave its temporary file
// behind on this system: it never does where it makes files without a name (Linux, with its
// layer built in), nor on Windows, where a temporary goes as its handle closes (no power cut is
// tried there).
bool kills_can_leave_temporary_files();

// Whether pairling writes a large copy to storage in pieces with sync_file_range, so that an
// interruption can end the run between two of them (Linux, with its layer built in).
bool flushes_in_pieces();

// Whether pairling was built to make a share's copies at once through io_uring (Linux, with
// liburing found at build time).
bool makes_calls_at_once();

// The rights the access list of the file at path allows each SID it names (in its text form,
// "S-1-1-0" for everybody), less those it denies that SID before. Windows only: empty elsewhere.
std::map<std::string, std::uint32_t> rights_allowed(const std::filesystem::path& path);

// Gives the file at path the access list of a security descriptor's text form, in which "ME"
// stands for the user running the tests. Returns false where it cannot (POSIX systems).
bool set_access_list(const std::filesystem::path& path, const std::string& text);

// Sets the permission bits of the file at path as a POSIX user does, under wine through its
// POSIX side. Returns false where it cannot (Windows itself).
bool set_posix_mode(const std::filesystem::path& path, std::uint32_t mode);

// Makes at path a link to target that programs see as one. Returns false where the tests cannot
// make one here: wine 8 says it made one and makes nothing, and shows a link made on its POSIX
// side as the file it leads to.
bool make_file_link(const std::filesystem::path& path, const std::filesystem::path& target);

// Gives the entry at path itself (a link is not followed) to the owner sid, in its text form.
// Windows only, where the tests may restore files; returns false elsewhere.
bool give_entry_to(const std::filesystem::path& path, const std::string& sid);

// Whether pairling keeps a sparse source's holes on a share whose client tells none (Linux, with
// its layer built in, which tells a share's client from a disk).
bool keeps_holes_on_shares();

// Whether pairling drops the access ACL a partner takes from its folder's default ACL (Linux, with
// its layer built in: POSIX has no call for ACLs).
bool drops_inherited_acls();

// Makes a FIFO at path. Returns false where the system has none.
bool make_fifo(const std::filesystem::path& path);

// Makes a listening local socket at path. Returns false where the system has none.
bool make_socket(const std::filesystem::path& path);

// Makes at path a link to the name "nowhere" beside it, which is not there. Returns false where
// the tests cannot make one here.
bool make_dangling_link(const std::filesystem::path& path);

// Removes the entry at path, made by make_dangling_link, whatever it has become.
void remove_dangling_link(const std::filesystem::path& path);

// Whether this is a POSIX system, with its shell at /bin/sh.
bool is_posix_system();

// Whether the tests run as the system's administrator, whom permissions do not stop.
bool running_as_root();

// Why a test that needs what (root, strace, bindfs: a POSIX system's means) is skipped: "needs
// what" on a POSIX system, and on Windows that only a POSIX system runs it.
std::string posix_needs(const std::string& what);

// Gives the tree at path to the user that unprivileged runs use.
void give_to_unprivileged_user(const std::filesystem::path& path);

// The user and group IDs that unprivileged runs use (POSIX systems).
inline constexpr std::uint32_t unprivileged_user = 65534;

struct ownership {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // the permission bits, with set-ID and sticky bits
  bool operator==(const ownership&) const = default;
};

// The owner, group and mode of the entry at path itself (a link is not followed). POSIX systems
// only.
ownership ownership_of(const std::filesystem::path& path);

// Gives the entry at path itself to user and group, and, unless it is a link, sets its mode.
// POSIX systems only.
void set_ownership(const std::filesystem::path& path, const ownership& owner);

// Waits until strace, writing its trace to trace (with -f), reports that a process it traces
// stopped on a SIGSTOP, and returns that process's ID; 0 where the traced processes end first, or
// none stops within a minute, or the system has no strace. let_go_on lets the process go on.
std::uint64_t wait_for_traced_stop(const std::filesystem::path& trace);
void let_go_on(std::uint64_t pid);

// Sets the environment variable name to value in the tests' environment, which the programs
// started from then on get; an empty value removes it.
void set_environment(const std::string& name, const std::string& value);

// The process ID of the tests, and one that no process has (past the largest Linux gives).
std::uint64_t current_process();
inline constexpr std::uint64_t dead_process() { return std::uint64_t{1} << 22; }

// Sets the permission bits that the programs started from now on keep from new files, and
// returns the mask before. POSIX systems only.
std::uint32_t set_umask(std::uint32_t mask);

// Holds the lock pairling takes on the directory at path, while the handle lives.
struct held_lock;
struct held_lock_deleter {
  void operator()(held_lock* lock) const;
};
using held_lock_handle = std::unique_ptr<held_lock, held_lock_deleter>;
held_lock_handle hold_directory_lock(const std::filesystem::path& path);

// Holds a write lease on the file at path, as a file server does on a file its client holds open,
// from a process of its own (run as the unprivileged user where as_unprivileged_user is set),
// while the handle lives. Without when_asked, that process never lets go when the system asks it
// to: an open of the file by anyone else then waits the system's break time, or fails where it
// asks not to wait. With it, the first ask has when_asked run, as the unprivileged user in a
// process of its own where the tests run as root (else as this user), while the open that asked
// waits; the lease is then let go. Null where the system has no leases or this one cannot be taken.
struct held_lease;
struct held_lease_deleter {
  void operator()(held_lease* lease) const;
};
using held_lease_handle = std::unique_ptr<held_lease, held_lease_deleter>;
held_lease_handle hold_write_lease(const std::filesystem::path& path, bool as_unprivileged_user,
                                   const std::function<void()>& when_asked = {});

// How many times the system has asked the holder of lease to let go (once a break: an open that
// finds the lease already being given up asks no more), and, with when_asked, ran it.
int times_asked_to_let_go(held_lease& lease);

// Counts the times a file is opened (for reading or writing, not merely looked at), from now on.
struct open_counter;
struct open_counter_deleter {
  void operator()(open_counter* counter) const;
};
using open_counter_handle = std::unique_ptr<open_counter, open_counter_deleter>;
// Starts counting the opens of the file at path. Returns null where the system cannot tell.
open_counter_handle count_opens(const std::filesystem::path& path);
int opens_counted(open_counter& counter);

// Whether a read-only file refuses to be opened for writing here: not for POSIX systems' root,
// nor under wine run by root, whose rights let it write anything.
bool read_only_files_refuse_writes();

// Whether the file at path is read-only, and whether it is hidden (Windows' attributes; on POSIX
// systems, whether its owner may not write it, and never hidden).
bool is_read_only(const std::filesystem::path& path);
bool is_hidden(const std::filesystem::path& path);

// Makes the file at path read-only, or hidden (the latter on Windows only).
void make_read_only(const std::filesystem::path& path);
void make_hidden(const std::filesystem::path& path);

// The field (such as "ProductVersion") of the version information that the program at path
// carries, or "" where it carries none or the system has no such information.
std::string program_version_field(const std::filesystem::path& program, const std::string& field);

// Whether pairling opens nothing but a regular file even when a source is swapped for a device
// or a FIFO as it is opened (Linux, with its layer built in); elsewhere it looks, then opens.
bool opens_only_regular_files();

// Whether pairling's temporaries mark the PID namespace of the run that made them (Linux, with
// its layer built in), so that a run in a container of its own is another machine's.
bool marks_pid_namespaces();

// The bytes of storage the file at path takes (less than its size where it has holes), or its
// size where the system does not tell.
std::uint64_t allocated_bytes(const std::filesystem::path& path);

// Marks the file at path as one that may have holes, which Windows asks before a file gets
// any; POSIX files may have them all along. Returns false where the file system keeps none.
bool make_sparse(const std::filesystem::path& path);

// Mounts an empty in-memory file system of the given size at the directory path (under wine,
// through its POSIX side). Returns false where mounting is not allowed.
bool mount_small_file_system(const std::filesystem::path& path, std::uint64_t bytes);

// Mounts the directory path over itself, read-only. Returns false where mounting is not allowed.
bool mount_read_only(const std::filesystem::path& path);

// Undoes a mount made by the two above.
void unmount(const std::filesystem::path& path);

// Undoes a mount made by the two above when the test ends, however it ends (none for an empty
// path).
struct mount_guard {
  std::filesystem::path path;
  ~mount_guard() {
    if (!path.empty()) unmount(path);
  }
};
