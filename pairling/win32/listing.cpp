#include "pairling/win32/listing.h"

#include <windows.h>

#include <string>
#include <vector>

#include "common/win32/windows_text.h"
#include "pairling/win32/calls.h"

std::wstring directory_prefix(const std::string& path) {
  if (path.empty()) return {};
  std::wstring prefix = long_path_form(path);
  if (prefix.empty()) return {};
  const DWORD attributes = calls().GetFileAttributesW(prefix.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  if (!prefix.ends_with(L'\\')) prefix += L'\\';
  return prefix;
}

bool read_entry_names(const std::wstring& prefix, std::vector<std::string>& names) {
  WIN32_FIND_DATAW data;
  const HANDLE find =
      calls().FindFirstFileExW((prefix + L"*").c_str(), FindExInfoBasic, &data,
                               FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // An empty drive root has not even "." and "..": nothing matches there.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(to_utf8(name));
  } while (calls().FindNextFileW(find, &data));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

bool name_taken(const std::wstring& prefix, const std::string& name) {
  // Looks at a link itself, not where it leads.
  return calls().GetFileAttributesW((prefix + to_wide(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}
