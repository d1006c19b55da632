#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

// A value of -1 means nothing is held. pid goes back to -1 once the child has been reaped, which
// is how the deleter knows whether there is still a process to end.
struct running_program {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int stalled_fd = -1;  // the read end of a stalled standard output
};

// Covers a handle dropped before finish_program, such as when a test throws: the child is killed
// and reaped, so it neither runs on nor stays a zombie.
void running_program_deleter::operator()(running_program* program) const {
  if (program->pid > 0) {
    kill(program->pid, SIGKILL);
    waitpid(program->pid, nullptr, 0);
  }
  for (const int fd : {program->out_fd, program->err_fd, program->stalled_fd}) {
    if (fd >= 0) close(fd);
  }
  delete program;
}

namespace {

constexpr uid_t nobody = unprivileged_user;

// A program that runs longer than this is taken to hang, and killed.
constexpr auto time_limit = std::chrono::seconds(60);

// Reads errno, so it has to be called right after the call that failed, before another one can
// overwrite it.
void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
}

// Reads both pipes to their end at once, so that neither can fill while the child writes the
// other. Kills the child if the pipes stay open past the time limit.
void drain(running_program& program, run_result& result) {
  pollfd fds[2] = {{program.out_fd, POLLIN, 0}, {program.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // One deadline for the whole run, not for each poll: a program that keeps writing a little at a
  // time still runs out of time.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to 0 because poll takes a negative timeout as "wait for ever"; past the deadline it
    // only looks once more.
    const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready == 0) {
      // What was read so far stays in result. finish_program reaps the killed child next and
      // reports 1009 (1000 plus SIGKILL's 9).
      kill(program.pid, SIGKILL);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a pipe whose writer has gone may report POLLHUP alone,
      // and the read below then returns 0 and ends that sink.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A terminal's reading end fails with EIO once the program has closed its end.
      if (n <= 0) {
        // poll skips entries with a negative descriptor. The descriptor itself stays in program,
        // whose deleter closes it.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

// Opens a pseudo-terminal that passes bytes as they are. Sets reader to its side that the test
// reads and returns the side the program writes to, or -1.
int open_terminal(int& reader) {
  reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return -1;
  const char* name = ptsname(reader);
  if (name == nullptr) return -1;
  // O_NOCTTY keeps the terminal from becoming the tests' controlling terminal.
  const int writer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (writer < 0 || tcgetattr(writer, &settings) != 0) return -1;
  // Raw mode turns off output processing, which would otherwise make "\r\n" of each "\n" the
  // program writes.
  cfmakeraw(&settings);
  if (tcsetattr(writer, TCSANOW, &settings) != 0) return -1;
  return writer;
}

// In the child, before exec: only async-signal-safe calls. Returns false on failure.
bool set_up_child(const run_options& options, int out_fd, int err_fd) {
  // dup2's copies do not carry close-on-exec, so 0, 1 and 2 survive the exec while the pipe ends
  // they were copied from close with it.
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
    return false;
  }
  // Comes before descriptor 1 is redirected or closed below, so with full_device or closed,
  // standard error still reaches the captured pipe.
  if (options.errors_into_output && dup2(1, 2) < 0) return false;
  using output = run_options::output;
  if (options.standard_output == output::full_device) {
    const int full_fd = open("/dev/full", O_WRONLY);
    if (full_fd < 0 || dup2(full_fd, 1) < 0) return false;
  } else if (options.standard_output == output::closed) {
    close(1);
  }
  // Resource limits outlast execv, so a limit set here binds the program itself.
  if (options.memory_limit != 0) {
    const rlimit limit{options.memory_limit, options.memory_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  }
  if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
    return false;
  }
  if (options.file_size_limit != 0) {
    const rlimit limit{options.file_size_limit, options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  // The child gets its own mount namespace, and its mounts are made private first; otherwise the
  // unmount could spread to the machine's own /proc. This needs root, so it precedes the change of
  // user.
  if (options.without_proc) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      return false;
    }
  }
  // Last of the steps, since those above may need root. Groups go first, then the group ID, then
  // the user ID: after setuid the process would no longer have the right to change the others.
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return false;
  }
  return true;
}

// The unprivileged user may be unable to reach the build tree (a clone in a home only its owner
// can enter), so its runs start a copy of the program from a place everyone can reach.
std::filesystem::path reachable_copy(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  // Mode 0755: everyone may read and run, only the owner may write.
  constexpr fs::perms anyone_runs = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
  // One directory serves the whole test process, made at the first unprivileged run. Copies are
  // kept by file name, so later runs of the same program reuse the first copy.
  static const scoped_temp_dir place;
  fs::path copy = place.path() / program.filename();
  if (!fs::exists(copy)) {
    fs::permissions(place.path(), anyone_runs);
    fs::copy_file(program, copy);
    fs::permissions(copy, anyone_runs);
  }
  return copy;
}

}  // namespace

// Changing the user and unmounting /proc need root; the other three are Windows' own.
bool unsupported(const run_options& options) {
  using output = run_options::output;
  return ((options.without_proc || options.unprivileged) && geteuid() != 0) || options.detached ||
         options.standard_output == output::null_handle ||
         options.standard_output == output::invalid_handle;
}

program_handle start_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const run_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  // Where standard output goes instead of the captured pipe, the write end is replaced.
  using output = run_options::output;
  int stalled_fd = -1;
  if (options.standard_output == output::terminal) {
    int reader = -1;
    const int writer = open_terminal(reader);
    if (writer < 0) fail("a pseudo-terminal");
    close(out_pipe[0]);
    close(out_pipe[1]);
    out_pipe[0] = reader;
    out_pipe[1] = writer;
  } else if (options.standard_output == output::stalled ||
             options.standard_output == output::reader_gone) {
    int other[2];
    if (pipe2(other, O_CLOEXEC) != 0) fail("pipe");
    close(out_pipe[1]);
    out_pipe[1] = other[1];
    if (options.standard_output == output::stalled) {
      stalled_fd = other[0];
    } else {
      close(other[0]);
    }
  }

  std::vector<std::string> words{
      (options.unprivileged ? reachable_copy(program) : program).string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child waits for a byte, or the pipe's end, before it becomes the program.
  int go[2] = {-1, -1};
  if (options.before_it_runs && pipe2(go, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    char byte = 0;
    if (go[0] >= 0) {
      close(go[1]);
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (set_up_child(options, out_pipe[1], err_pipe[1])) execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (go[0] >= 0) {
    close(go[0]);
    options.before_it_runs(static_cast<std::uint64_t>(pid));
    close(go[1]);
  }
  return program_handle(new running_program{pid, out_pipe[0], err_pipe[0], stalled_fd});
}

run_result finish_program(program_handle program) {
  run_result result;
  // Before waitpid, since a child blocked on a full pipe would never end.
  drain(*program, result);
  int wait_status = 0;
  while (waitpid(program->pid, &wait_status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // The number may now be given to another process, which the deleter must not kill.
  program->pid = -1;
  if (WIFEXITED(wait_status)) {
    // Only the low eight bits of the program's status survive; they are read back as signed.
    const int code = WEXITSTATUS(wait_status);
    // For example, a program returning -2 shows as 254 here, and 254 - 256 gives -2 again; 127
    // stays 127.
    result.status = code > 127 ? code - 256 : code;
  } else {
    result.status = 1000 + WTERMSIG(wait_status);
  }
  return result;
}

// Meant for a program started with output::stalled; with any other, stalled_fd is -1, the ioctl
// fails and the answer is false.
bool wait_until_output_stalls(running_program& program) {
  const int capacity = fcntl(program.stalled_fd, F_GETPIPE_SZ);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    // FIONREAD tells how many bytes wait unread without taking any, so looking makes no room for
    // the writer. With a pipe of 65536 bytes, more than 57344 queued counts as stalled.
    if (ioctl(program.stalled_fd, FIONREAD, &queued) != 0) return false;
    // A writer that waits for room waits once every page of the pipe is taken: each but the last
    // then holds all but part of a line, and the last may hold a single line.
    if (capacity > 0 && queued > capacity - 8192) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Only sends the signal. The child stays unreaped, so finish_program can still be called and
// reports 1009.
void kill_program(running_program& program) { kill(program.pid, SIGKILL); }

// The status matches finish_program's encoding: 1002 for SIGINT, 1015 for SIGTERM, 1001 for
// SIGHUP.
int interrupt_program(running_program& program, interruption what) {
  const int signal_number = what == interruption::ctrl_c      ? SIGINT
                            : what == interruption::terminate ? SIGTERM
                                                              : SIGHUP;
  kill(program.pid, signal_number);
  return 1000 + signal_number;
}

bool make_fifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool make_dangling_link(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_symlink("nowhere", path, error);
  return !error;
}

void remove_dangling_link(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating null that strcpy writes, so one as long as
  // sun_path is refused too.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The entry stays after the socket is closed, which is all the tests need.
  const bool made = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return made;
}

bool is_posix_system() { return true; }

bool running_as_root() { return geteuid() == 0; }

std::string posix_needs(const std::string& what) { return "needs " + what; }

void give_to_unprivileged_user(const std::filesystem::path& path) {
  if (lchown(path.c_str(), nobody, nobody) != 0) fail("lchown");
  // symlink_status does not follow links, so a link to a directory is handed over itself and the
  // tree it leads to is left alone.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (lchown(entry.path().c_str(), nobody, nobody) != 0) fail("lchown");
  }
}

ownership ownership_of(const std::filesystem::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) fail("lstat");
  // The mask drops the file type bits that st_mode also holds.
  return {info.st_uid, info.st_gid, static_cast<std::uint32_t>(info.st_mode & 07777)};
}

void set_ownership(const std::filesystem::path& path, const ownership& owner) {
  // Owner before mode, because changing the owner can clear the set-ID bits that chmod then sets.
  // chmod follows links, hence the test for one.
  if (lchown(path.c_str(), owner.user, owner.group) != 0) fail("lchown");
  if (!std::filesystem::is_symlink(path) && chmod(path.c_str(), owner.mode) != 0) fail("chmod");
}

struct held_lock {
  int fd;
};

// An flock lock belongs to the open file description, so closing its descriptor releases it.
void held_lock_deleter::operator()(held_lock* lock) const {
  close(lock->fd);
  delete lock;
}

held_lock_handle hold_directory_lock(const std::filesystem::path& path) {
  // Close-on-exec matters here: a program started while the lock is held would otherwise inherit
  // the descriptor and keep the lock alive.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open");
  if (flock(fd, LOCK_EX) != 0) fail("flock");
  return held_lock_handle(new held_lock{fd});
}

struct held_lease {
  pid_t pid;
  int asked;      // the holder writes a byte to it each time it is asked to let go
  int times = 0;  // the bytes read from it so far
};

void held_lease_deleter::operator()(held_lease* lease) const {
  kill(lease->pid, SIGKILL);
  waitpid(lease->pid, nullptr, 0);
  close(lease->asked);
  delete lease;
}

namespace {

// Runs action as the unprivileged user, in a process of its own; whether it ended well.
bool run_as_unprivileged_user(const std::function<void()>& action) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(1);
    action();
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

held_lease_handle hold_write_lease(const std::filesystem::path& path, bool as_unprivileged_user,
                                   const std::function<void()>& when_asked) {
  int ready[2];
  int asked[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(asked, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  // The system asks the holder to let go with SIGIO, whose default action would end it, and
  // with it the lease: blocked before the fork, so that none is lost, and waited for.
  sigset_t sigio;
  sigemptyset(&sigio);
  sigaddset(&sigio, SIGIO);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &sigio, &before);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(ready[0]);
    close(asked[0]);
    if (as_unprivileged_user &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(1);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0 || write(ready[1], "L", 1) != 1) _exit(1);
    for (;;) {
      if (sigwaitinfo(&sigio, nullptr) != SIGIO) continue;
      if (when_asked) {
        // Only root may become the unprivileged user; any other runs it as itself.
        if (!running_as_root()) {
          when_asked();
        } else if (!run_as_unprivileged_user(when_asked)) {
          _exit(1);
        }
        fcntl(fd, F_SETLEASE, F_UNLCK);
      }
      if (write(asked[1], "A", 1) != 1) _exit(1);
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(ready[1]);
  close(asked[1]);
  char taken = 0;
  ssize_t n;
  while ((n = read(ready[0], &taken, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  held_lease_handle lease(new held_lease{pid, asked[0]});
  // The holder ends where it could not take the lease, so that the pipe ends empty.
  return n == 1 ? std::move(lease) : nullptr;
}

int times_asked_to_let_go(held_lease& lease) {
  char bytes[64];
  ssize_t n;
  while ((n = read(lease.asked, bytes, sizeof bytes)) > 0) lease.times += static_cast<int>(n);
  return lease.times;
}

struct open_counter {
  int fd;
};

void open_counter_deleter::operator()(open_counter* counter) const {
  close(counter->fd);
  delete counter;
}

open_counter_handle count_opens(const std::filesystem::path& path) {
  // Non-blocking, so that opens_counted stops at an empty queue instead of waiting for the next
  // open.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
    close(fd);
    return nullptr;
  }
  return open_counter_handle(new open_counter{fd});
}

// Reading takes the events off the queue, so a second call counts only the opens since the first.
int opens_counted(open_counter& counter) {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(counter.fd, buffer, sizeof buffer);
    if (n <= 0) return opens;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      // Events vary in length: a fixed header, then len bytes of name, so each step goes by the
      // event's own size.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool read_only_files_refuse_writes() { return geteuid() != 0; }

bool is_read_only(const std::filesystem::path& path) {
  return (ownership_of(path).mode & S_IWUSR) == 0;
}

bool is_hidden(const std::filesystem::path&) { return false; }

void make_read_only(const std::filesystem::path& path) {
  // Clears the write bits of owner, group and others and keeps the rest: 0644 becomes 0444.
  if (chmod(path.c_str(), ownership_of(path).mode & ~0222U) != 0) fail("chmod");
}

void make_hidden(const std::filesystem::path&) {}

std::string program_version_field(const std::filesystem::path&, const std::string&) { return ""; }

// The same build setting decides marks_pid_namespaces, flushes_in_pieces, drops_inherited_acls
// and, reversed, kills_can_leave_temporary_files.
bool opens_only_regular_files() { return PAIRLING_MAKES_UNNAMED_FILES != 0; }

bool marks_pid_namespaces() { return PAIRLING_MAKES_UNNAMED_FILES != 0; }

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) fail("stat");
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

bool make_sparse(const std::filesystem::path& /*path*/) { return true; }

bool mount_small_file_system(const std::filesystem::path& path, std::uint64_t bytes) {
  // Mode 0777 lets unprivileged runs write at the root of the new file system as well.
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0777";
  return mount("pairling-test", path.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

bool mount_read_only(const std::filesystem::path& path) {
  // Linux ignores the read-only flag on the call that makes a bind mount, so a remount has to set
  // it. If that fails, the writable bind is taken away again.
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
    return true;
  }
  unmount(path);
  return false;
}

// MNT_DETACH takes the mount out of the tree even while something still uses it.
void unmount(const std::filesystem::path& path) { umount2(path.c_str(), MNT_DETACH); }

bool kills_can_leave_temporary_files() { return PAIRLING_MAKES_UNNAMED_FILES == 0; }

bool flushes_in_pieces() { return PAIRLING_MAKES_UNNAMED_FILES != 0; }

bool makes_calls_at_once() { return PAIRLING_MAKES_CALLS_AT_ONCE != 0; }

std::uint32_t set_umask(std::uint32_t mask) { return umask(static_cast<mode_t>(mask)); }

void set_environment(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

std::uint64_t current_process() { return static_cast<std::uint64_t>(getpid()); }

std::uint64_t wait_for_traced_stop(const std::filesystem::path& trace) {
  // strace writes a line once the stop has happened, so a SIGCONT sent after it is never lost.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew and read from the top each time round; while strace has not yet made the file,
    // the loop below simply reads nothing.
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" --- stopped by SIGSTOP ---") != std::string::npos) {
        // With -f each line starts with the process ID, and stoull stops at the first character
        // that is no digit: "4242 --- stopped by SIGSTOP ---" gives 4242.
        return std::stoull(line);
      }
      // strace marks the end of a process this way, as in "4242 +++ exited with 0 +++". Lines are
      // taken in order, so an end written before any stop gives 0.
      if (line.find(" +++ ") != std::string::npos) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

void let_go_on(std::uint64_t pid) { kill(static_cast<pid_t>(pid), SIGCONT); }

bool keeps_holes_on_shares() { return PAIRLING_MAKES_UNNAMED_FILES != 0; }

bool drops_inherited_acls() { return PAIRLING_MAKES_UNNAMED_FILES != 0; }

std::map<std::string, std::uint32_t> rights_allowed(const std::filesystem::path&) { return {}; }

bool set_access_list(const std::filesystem::path&, const std::string&) { return false; }

bool set_posix_mode(const std::filesystem::path& path, std::uint32_t mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool make_file_link(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::error_code error;
  // The target is stored as given, so a relative one is looked up from the link's own folder, not
  // from the tests' working directory.
  std::filesystem::create_symlink(target, path, error);
  return !error;
}

bool give_entry_to(const std::filesystem::path&, const std::string&) { return false; }
