/*
 * Starts programs for the tests, collects what they write and how they end, and sets up files,
 * links, attributes and access lists, on Windows and under Wine. start_program hands back a
 * running_program whose two threads drain the output pipes from the start; finish_program waits
 * for the process, joins the threads and moves the result out, and the deleter ends a run that was
 * not finished. What Windows itself cannot do goes through run_on_the_unix_side, which works under
 * Wine alone. Features with no counterpart here report false, zero, an empty value or a null
 * handle.
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/win32/windows_text.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

// The reader threads hold references to result and use the two read handles, so the object must
// stay at one address, with both handles open, until they are joined.
struct running_program {
  HANDLE process;
  HANDLE out_read;
  HANDLE err_read;
  run_result result;
  std::thread out_reader;
  std::thread err_reader;
};

// A joinable out_reader means finish_program has not joined the threads. The process is ended
// first, because a reader returns when the pipe's last write end closes; the handles are closed
// after the joins, since the readers still use them.
void running_program_deleter::operator()(running_program* program) const {
  if (program->out_reader.joinable()) {
    TerminateProcess(program->process, 1000);
    program->out_reader.join();
    program->err_reader.join();
  }
  CloseHandle(program->process);
  CloseHandle(program->out_read);
  CloseHandle(program->err_read);
  delete program;
}

namespace {

constexpr DWORD time_limit_ms = 60 * 1000;

// The error code is the thread's last one, so this must be called right after the failed call,
// before another system call can replace it.
void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " failed with error " +
                           std::to_string(GetLastError()));
}

// Appends arg to command line quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // The leading space parts this argument from the one before; start_program erases the first one.
  // Every argument is quoted, so an empty one survives as a pair of quotes.
  line += L" \"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    // The run has been written out, so counting starts anew. For a\"b, one backslash before a
    // quote becomes 1 * 2 + 1 = 3: two stand for the backslash and the third escapes the quote.
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads pipe to its end into sink, with line ends as a text-mode read gives them.
void read_all(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
  // Line ends are converted in place once everything is read, so a pair split between two reads is
  // still seen whole. A carriage return is dropped only right before a line feed: a\r\r\nb becomes
  // a\r\nb, and a lone one stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sink.size(); ++i) {
    if (sink[i] == '\r' && i + 1 < sink.size() && sink[i + 1] == '\n') continue;
    sink[kept++] = sink[i];
  }
  sink.resize(kept);
}

}  // namespace

bool unsupported(const run_options& options) {
  using output = run_options::output;
  // Standard output may be captured or one of the two bad handles; each other kind is refused by
  // not being listed. A detached run and a callback before the start are not refused, as
  // start_program carries them out.
  return options.file_size_limit != 0 || options.unprivileged || options.without_proc ||
         (options.standard_output != output::captured &&
          options.standard_output != output::null_handle &&
          options.standard_output != output::invalid_handle) ||
         options.errors_into_output || options.memory_limit != 0;
}

program_handle start_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const run_options& options) {
  // Handles made with this can be inherited, which the child needs for its ends of the pipes and
  // for its input.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    fail("CreatePipe");
  }
  // The read ends stay with the tests. A child that held a copy would keep its own pipe from
  // breaking when the tests close theirs.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // Input comes from the null device, so a program that reads it meets the end at once instead of
  // waiting.
  const HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  append_quoted(line, program.wstring());
  for (const std::string& arg : args) append_quoted(line, to_wide(arg));
  // Drops the space that append_quoted put before the program's name, so that the line begins with
  // its quote.
  line.erase(0, 1);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = options.standard_output == run_options::output::null_handle ? nullptr
                       : options.standard_output == run_options::output::invalid_handle
                           ? INVALID_HANDLE_VALUE
                           : out_write;
  startup.hStdError = err_write;
  // A detached program gets no standard handles and inherits none, so its output is not captured:
  // the readers meet the end of their pipes once the write ends are closed below, and both texts
  // stay empty.
  if (options.detached) startup.dwFlags = 0;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = options.working_directory.wstring();
  // Wine has been seen to refuse a start once, amid starts and kills of the program; a refusal is
  // said and the start tried again a few times before the test fails on it.
  for (int tries = 1;; ++tries) {
    // With no application name given, the system takes the program from the first quoted word of
    // the line. The line is passed as a writable buffer because CreateProcessW may change it.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, !options.detached,
                       (options.detached ? DETACHED_PROCESS : 0) |
                           (options.before_it_runs ? CREATE_SUSPENDED : 0),
                       nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
      break;
    }
    // The waits before the second to fifth tries are 200, 400, 600 and 800 ms, two seconds in all;
    // the fifth refusal throws.
    if (tries == 5) fail("CreateProcessW");
    std::cerr << "CreateProcessW failed with error " << GetLastError() << "; trying again\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * tries));
  }
  // The tests' own copies of the write ends must go, or the readers would never see the end of the
  // pipes, even after the program has ended.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(null_in);
  // The process was created suspended, so the callback gets the id of a process that exists but
  // has not yet run any of its own code.
  if (options.before_it_runs) {
    options.before_it_runs(process.dwProcessId);
    ResumeThread(process.hThread);
  }
  CloseHandle(process.hThread);

  program_handle started(new running_program{process.hProcess, out_read, err_read, {}, {}, {}});
  // The readers refer to the result inside the heap object, so handing the handle on does not
  // disturb them. The error reader starts first, so a joinable out_reader tells the deleter that
  // both are running.
  started->err_reader = std::thread(read_all, err_read, std::ref(started->result.err));
  started->out_reader = std::thread(read_all, out_read, std::ref(started->result.out));
  return started;
}

run_result finish_program(program_handle program) {
  // Waiting for the process before the readers cannot block it on a full pipe, since they are
  // draining both all the while. A run past 60 seconds is ended and reports status 1000.
  if (WaitForSingleObject(program->process, time_limit_ms) != WAIT_OBJECT_0) {
    TerminateProcess(program->process, 1000);
    // TerminateProcess returns before the process is gone; without this wait the exit code could
    // still read as that of a running process.
    WaitForSingleObject(program->process, INFINITE);
  }
  // Joining makes the result complete and safe to read from this thread, and tells the deleter
  // that there is nothing left to end.
  program->out_reader.join();
  program->err_reader.join();
  DWORD code = 0;
  GetExitCodeProcess(program->process, &code);
  // The full 32 bits are kept and read as signed, so an exit code of 0xFFFFFFFF gives -1.
  program->result.status = static_cast<int>(code);
  return std::move(program->result);
}

bool wait_until_output_stalls(running_program&) { return false; }

// Gives status 1009, the same as the POSIX side reports for a program ended by SIGKILL: 1000 plus
// the signal's number, 9.
void kill_program(running_program& program) { TerminateProcess(program.process, 1000 + 9); }

int interrupt_program(running_program&, interruption) {
  // Console events reach only programs on the sender's console, which the tests' programs have
  // none of.
  return 0;
}

bool make_fifo(const std::filesystem::path&) { return false; }

bool make_socket(const std::filesystem::path&) { return false; }

namespace {

// Runs the shell command under wine, with $0 the Unix name of path, and waits until it has made
// the file path + ".done", which is then removed: wine runs a Unix program as it runs its own,
// but cannot wait for its end. Returns false where that cannot be done.
bool run_on_the_unix_side(const std::string& command, const std::filesystem::path& path) {
  using unix_name_call = char*(CDECL*)(const wchar_t*);
  // Wine's kernel32 exports this function and Windows' does not, so a null pointer means there is
  // no Unix side and the caller gets false at once.
  const auto unix_name = reinterpret_cast<unix_name_call>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  char* unix_path = unix_name(path.wstring().c_str());
  if (unix_path == nullptr) return false;
  const std::string target = unix_path;
  // The name was allocated on the process heap by Wine and is the caller's to free, hence the copy
  // into target first.
  HeapFree(GetProcessHeap(), 0, unix_path);
  // The marker is made only if the command succeeds. A command that fails therefore looks like one
  // that has not ended, and costs the whole wait.
  run_program(L"Z:\\bin\\sh", {"-c", command + " && : > \"$0.done\"", target});
  const std::wstring done = path.wstring() + L".done";
  // Up to 100 looks, 50 ms apart: about five seconds before giving up.
  for (int tries = 0; tries < 100; ++tries) {
    if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
      DeleteFileW(done.c_str());
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool make_dangling_link(const std::filesystem::path& path) {
  const std::wstring name = path.wstring();
  // Where the user may make links (an administrator, developer mode). Wine 8 says it made one and
  // makes nothing; a link made on its Unix side is one.
  if (CreateSymbolicLinkW(name.c_str(), L"nowhere", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // Looks for the entry itself, which FindFirstFileW reports without following the link, so a
    // link that leads nowhere is still found if it was really made.
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(name.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
      return true;
    }
  }
  return run_on_the_unix_side("ln -s nowhere \"$0\"", path);
}

// On Windows the first way fails at once, and DeleteFileW then removes the link itself.
void remove_dangling_link(const std::filesystem::path& path) {
  // Wine finds no link that leads nowhere, and removes what a link leads to in its stead.
  if (!run_on_the_unix_side("rm -f \"$0\"", path)) DeleteFileW(path.wstring().c_str());
}

bool is_posix_system() { return false; }

bool running_as_root() { return false; }

std::string posix_needs(const std::string& what) {
  return "a POSIX system's test (it needs " + what + ")";
}

void give_to_unprivileged_user(const std::filesystem::path&) {}

ownership ownership_of(const std::filesystem::path&) { return {}; }

void set_ownership(const std::filesystem::path&, const ownership&) {}

// Empty, but the type must be complete for its deleter to delete it. The same holds for held_lease
// and open_counter below, whose makers also return null handles.
struct held_lock {};

void held_lock_deleter::operator()(held_lock* lock) const { delete lock; }

held_lock_handle hold_directory_lock(const std::filesystem::path&) { return nullptr; }

struct held_lease {};

void held_lease_deleter::operator()(held_lease* lease) const { delete lease; }

held_lease_handle hold_write_lease(const std::filesystem::path&, bool,
                                   const std::function<void()>&) {
  return nullptr;
}

int times_asked_to_let_go(held_lease&) { return 0; }

struct open_counter {};

void open_counter_deleter::operator()(open_counter* counter) const { delete counter; }

open_counter_handle count_opens(const std::filesystem::path&) { return nullptr; }

int opens_counted(open_counter&) { return 0; }

bool opens_only_regular_files() { return false; }

bool marks_pid_namespaces() { return false; }

namespace {

DWORD attributes_of(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail("GetFileAttributesW");
  return attributes;
}

// Setting attributes replaces the whole set, so the present ones are read and kept: a read-only
// file that is then hidden stays read-only.
void add_attributes(const std::filesystem::path& path, DWORD added) {
  if (!SetFileAttributesW(path.wstring().c_str(), attributes_of(path) | added)) {
    fail("SetFileAttributesW");
  }
}

}  // namespace

bool read_only_files_refuse_writes() {
  // Found out by trial, once for the whole run: a file is made read-only and opened for writing,
  // and a refusal is the answer.
  static const bool refuse = [] {
    const scoped_temp_dir dir;
    const std::filesystem::path probe = dir.path() / "probe";
    write_file(probe, "");
    make_read_only(probe);
    const HANDLE file = CreateFileW(probe.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // Clears the read-only mark, since Windows refuses to delete a file that has it and the
    // temporary directory is removed when this function ends.
    SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    return file == INVALID_HANDLE_VALUE;
  }();
  return refuse;
}

bool is_read_only(const std::filesystem::path& path) {
  return (attributes_of(path) & FILE_ATTRIBUTE_READONLY) != 0;
}

bool is_hidden(const std::filesystem::path& path) {
  return (attributes_of(path) & FILE_ATTRIBUTE_HIDDEN) != 0;
}

void make_read_only(const std::filesystem::path& path) {
  add_attributes(path, FILE_ATTRIBUTE_READONLY);
}

void make_hidden(const std::filesystem::path& path) { add_attributes(path, FILE_ATTRIBUTE_HIDDEN); }

// Gives "" where the program has no version data or lacks the field.
std::string program_version_field(const std::filesystem::path& program, const std::string& field) {
  const std::wstring path = program.wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return "";
  // The field is sought in this one string table; a program that keeps its strings under another
  // gives "".
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + to_wide(field);
  void* value = nullptr;
  UINT length = 0;
  // The value points into data and its length counts the closing null, so a length of 0 must be
  // turned away before 1 is taken from it below.
  if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return "";
  return to_utf8(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

// Falls back to the file's plain size where the system does not tell its allocation; that call
// throws if the file is missing.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  // Wine gives the room a POSIX file takes, its holes left out.
  const HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  FILE_STANDARD_INFO standard{};
  const bool told =
      file != INVALID_HANDLE_VALUE &&
      GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return told ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
              : std::filesystem::file_size(path);
}

// Opened without sharing, so this fails while another handle to the file is open. It marks the
// file as one that may have holes and makes none itself.
bool make_sparse(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD none = 0;
  const bool made = DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &none, nullptr);
  CloseHandle(file);
  return made;
}

bool mount_small_file_system(const std::filesystem::path& path, std::uint64_t bytes) {
  // Under wine, by its POSIX side, where the tests run as its root; Windows mounts nothing so.
  return run_on_the_unix_side(
      "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0777 pairling-test \"$0\"", path);
}

bool mount_read_only(const std::filesystem::path&) { return false; }

void unmount(const std::filesystem::path& path) { run_on_the_unix_side("umount \"$0\"", path); }

bool kills_can_leave_temporary_files() { return false; }

bool flushes_in_pieces() { return false; }

bool makes_calls_at_once() { return false; }

std::uint32_t set_umask(std::uint32_t /*mask*/) { return 0; }

void set_environment(const std::string& name, const std::string& value) {
  // An empty value removes the variable, as the POSIX side does; a null pointer is how Windows is
  // asked for that.
  SetEnvironmentVariableW(to_wide(name).c_str(), value.empty() ? nullptr : to_wide(value).c_str());
}

std::uint64_t current_process() { return GetCurrentProcessId(); }

std::uint64_t wait_for_traced_stop(const std::filesystem::path& /*trace*/) { return 0; }

void let_go_on(std::uint64_t /*pid*/) {}

bool keeps_holes_on_shares() { return false; }

bool drops_inherited_acls() { return false; }

namespace {

// The text form of sid, or "" where it has none.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string result = to_utf8(text);
  LocalFree(text);
  return result;
}

// The text form of the SID of the user running the tests.
std::string runner_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
  DWORD size = 0;
  // This first call has no buffer and serves to learn the size; the second one fills it.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool read = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!read) fail("GetTokenInformation");
  // The SID lies inside the user buffer, so its text is made before the buffer goes.
  return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

}  // namespace

// Maps the SID of each entry that applies to path itself to the rights granted to that SID.
// Membership of groups is not worked out: a right given to a group shows under the group's SID
// alone. A list without entries gives an empty map, unlike no list at all.
std::map<std::string, std::uint32_t> rights_allowed(const std::filesystem::path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    fail("GetNamedSecurityInfoW");
  }
  std::map<std::string, std::uint32_t> allowed;
  std::map<std::string, std::uint32_t> denied;
  // No list at all lets everybody do everything.
  if (list == nullptr) allowed["S-1-1-0"] = FILE_ALL_ACCESS;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) fail("GetAce");
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Such an entry is there to be passed on to what is made inside the folder and has no effect
    // on the folder itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // Allowing and denying entries share one layout of header, mask and SID, so one type reads
    // both.
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    ACCESS_MASK mask = ace->Mask;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    // Turns generic rights into the file rights they stand for, so that a list written either way
    // compares equal.
    MapGenericMask(&mask, &mapping);
    const std::string sid = sid_text(const_cast<DWORD*>(&ace->SidStart));
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) denied[sid] |= mask;
    // Entries count in their order, so a denial takes away only from grants that follow it:
    // denying 0x2 and then allowing 0x3 leaves 0x1, while the other order leaves 0x3. A SID with
    // no denial gets an empty mask here, which removes nothing.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) allowed[sid] |= mask & ~denied[sid];
  }
  // The list is part of the descriptor, so it is freed after the last entry is read.
  LocalFree(descriptor);
  return allowed;
}

// Takes a list in SDDL in which ME stands for the user running the tests, as in D:P(A;;FA;;;ME).
// Malformed text throws; a list the system will not set gives false.
bool set_access_list(const std::filesystem::path& path, const std::string& list) {
  std::string text = list;
  // The search goes on from the place just replaced. It moves forward because a SID's text, such
  // as S-1-5-18, does not contain ME.
  for (std::size_t at = text.find("ME"); at != std::string::npos; at = text.find("ME", at)) {
    text.replace(at, 2, runner_sid());
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(text).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  // The list as it is: SetSecurityInfo would add the folder's inheritable entries to it.
  const bool set = SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return set;
}

bool set_posix_mode(const std::filesystem::path& path, std::uint32_t mode) {
  // Room for seven octal digits and the null; permission bits with the special ones, up to 7777,
  // take four. A mode of 420 becomes 644.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  return run_on_the_unix_side(std::string("chmod ") + octal + " \"$0\"", path);
}

bool make_file_link(const std::filesystem::path& path, const std::filesystem::path& target) {
  const std::wstring name = path.wstring();
  if (!CreateSymbolicLinkW(name.c_str(), target.wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  // A reported success is not enough: the entry must exist and be a reparse point, not a plain
  // file. Unlike make_dangling_link, this does not try the Unix side.
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool give_entry_to(const std::filesystem::path& path, const std::string& sid) {
  // Any owner may be given only with the right to restore files, which administrators hold.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  // The id is left at zero here and filled in by the lookup below.
  TOKEN_PRIVILEGES restore{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  // AdjustTokenPrivileges also succeeds when the token lacks the privilege and says so only
  // through the last error, which is why that is checked right after it. The privilege stays
  // enabled for the process afterwards.
  const bool enabled =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!enabled) return false;
  PSID owner = nullptr;
  if (!ConvertStringSidToSidW(to_wide(sid).c_str(), &owner)) return false;
  // The flags open a link itself instead of what it leads to, and allow the entry to be a
  // directory.
  const HANDLE entry = CreateFileW(
      path.wstring().c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool given = entry != INVALID_HANDLE_VALUE &&
                     SetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                     nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
  LocalFree(owner);
  return given;
}
