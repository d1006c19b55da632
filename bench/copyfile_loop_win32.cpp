// What a Windows user would write instead of pairling, for the benchmarks: for each archive X.szs
// of DIR without a partner, CopyFileW(X.szs, X_d.szs, TRUE); with --flush, each copy is then
// opened and flushed (FlushFileBuffers), so that it is on the disk as pairling's partners are.
// Exits 1 on any failure other than a partner that already exists.
//
//   copyfile_loop.exe [--flush] DIR
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool is_archive_without_partner_suffix(const std::wstring& name) {
  auto ends_with = [&](const wchar_t* suffix) {
    const size_t n = std::wcslen(suffix);
    return name.size() >= n && _wcsicmp(name.c_str() + name.size() - n, suffix) == 0;
  };
  return ends_with(L".szs") && !ends_with(L"_d.szs");
}

bool flush_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(file) != 0;
  return CloseHandle(file) != 0 && flushed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool flush = argc == 3 && std::wcscmp(argv[1], L"--flush") == 0;
  if (argc != 2 && !flush) {
    std::fputs("usage: copyfile_loop.exe [--flush] DIR\n", stderr);
    return 2;
  }
  const std::wstring dir = argv[argc - 1];
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 1;
  int status = 0;
  do {
    const std::wstring name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !is_archive_without_partner_suffix(name))
      continue;
    const std::wstring source = dir + L"\\" + name;
    const std::wstring partner = dir + L"\\" + name.substr(0, name.size() - 4) + L"_d.szs";
    if (CopyFileW(source.c_str(), partner.c_str(), TRUE) == 0) {
      if (GetLastError() != ERROR_FILE_EXISTS) status = 1;
      continue;
    }
    if (flush && !flush_file(partner)) status = 1;
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  return status;
}
