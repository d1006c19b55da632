#pragma once

#include <cstddef>
#include <string>

// The "\\?\" form of a Windows path, which takes paths over 260 characters and every name as it
// is: "nul.szs" is no device, and "tracks." keeps its dot.

// Returns given, a path as the user wrote it, in the "\\?\" form (a device such as \\.\CdRom0
// stays one), where resolve(p) makes p a full path as GetFullPathNameW does, or returns "" when it
// cannot. Returns "" when given has no such form.
template <typename Resolve>
std::wstring long_path_form_of(const std::wstring& given, Resolve resolve) {
  if (given.empty()) return {};
  // The system would make it absolute again, which drops a last name's trailing dots and blanks.
  if (given.starts_with(L"\\\\?\\")) return given;
  std::wstring full = resolve(given);
  if (full.empty()) return {};
  // Windows 10 resolves a last name such as "con.szs" or "nul.iso" to a device; a file of that
  // name is meant unless the user wrote \\.\ in front. Its folder is resolved alone, and the name
  // kept as given.
  if (full.starts_with(L"\\\\.\\") && !given.starts_with(L"\\\\.\\")) {
    const std::size_t cut = given.find_last_of(L"\\/:");
    std::wstring folder = resolve(cut == std::wstring::npos ? L"." : given.substr(0, cut + 1));
    if (folder.empty()) return {};
    if (!folder.ends_with(L'\\')) folder += L'\\';
    full = folder + (cut == std::wstring::npos ? given : given.substr(cut + 1));
  }
  // Already in that form, or a device such as \\.\CdRom0.
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
