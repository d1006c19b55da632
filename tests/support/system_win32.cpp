#include <windows.h>

#include <stdexcept>
#include <thread>

#include "common/windows_text.h"
#include "tests/support/system.h"

namespace {

constexpr DWORD time_limit_ms = 60 * 1000;

void fail(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

// Appends arg to command line quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line += L" \"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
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
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sink.size(); ++i) {
    if (sink[i] == '\r' && i + 1 < sink.size() && sink[i + 1] == '\n') continue;
    sink[kept++] = sink[i];
  }
  sink.resize(kept);
}

}  // namespace

run_result run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_directory) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    fail("CreatePipe");
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  const HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  append_quoted(line, program.wstring());
  for (const std::string& arg : args) append_quoted(line, to_wide(arg));
  line.erase(0, 1);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = working_directory.wstring();
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
    fail("CreateProcessW");
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(null_in);
  CloseHandle(process.hThread);

  run_result result;
  std::thread err_reader(read_all, err_read, std::ref(result.err));
  std::thread out_reader(read_all, out_read, std::ref(result.out));
  if (WaitForSingleObject(process.hProcess, time_limit_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1000);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.status = static_cast<int>(code);
  CloseHandle(process.hProcess);
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

bool make_fifo(const std::filesystem::path&) { return false; }
