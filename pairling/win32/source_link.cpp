#include "pairling/win32/source_link.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/win32/windows_text.h"
#include "pairling/win32/calls.h"

namespace {

constexpr const char* administrators = "S-1-5-32-544";

// The text form of sid, or nothing where it cannot be written so.
std::optional<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!calls().ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string result = to_utf8(text);
  LocalFree(text);
  return result;
}

// Opens the entry at path itself, a link or not, to look at it. Held, nobody else may remove,
// rename or rewrite it while it is open; otherwise others may do anything with it.
unique_handle open_entry(const std::wstring& path, bool held_fast) {
  const DWORD others =
      held_fast ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return held(calls().CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, others, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool read_tag(HANDLE entry, FILE_ATTRIBUTE_TAG_INFO& tag) {
  return calls().GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) != 0;
}

// Whether the open entry is a link that opening it by its name follows. Other reparse points
// (a file held in the cloud, deduplicated or compressed) are the file itself.
bool is_link(HANDLE entry, bool& link) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!read_tag(entry, tag)) return false;
  link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  return true;
}

}  // namespace

std::optional<std::string> owner_of(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (calls().GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  if (owner == nullptr) return "";
  return sid_text(owner);
}

const std::string& runner() {
  static const std::string user = [] {
    HANDLE token = nullptr;
    if (!calls().OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    DWORD size = 0;
    calls().GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> data(size);
    std::string text;
    if (size > 0 && calls().GetTokenInformation(token, TokenUser, data.data(), size, &size)) {
      text = sid_text(reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid).value_or("");
    }
    CloseHandle(token);
    return text;
  }();
  return user;
}

bool is_reparse_point(HANDLE entry, bool& reparse_point) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!read_tag(entry, tag)) return false;
  reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

bool link_lends_no_rights(const std::string& link_owner, const std::string& runner,
                          const std::string& file_owner) {
  return !link_owner.empty() &&
         (link_owner == runner || link_owner == administrators || link_owner == file_owner);
}

bool hold_link(const std::wstring& path, held_link& held) {
  held.link.reset();
  // A first look that lets others do anything with the entry, as a plain source always does.
  bool link = false;
  {
    const unique_handle entry = open_entry(path, false);
    if (!entry || !is_link(entry.get(), link)) return false;
  }
  if (!link) return true;
  // Held now, so that the link judged is the very one followed; it may have changed meanwhile,
  // and is looked at again.
  held.link = open_entry(path, true);
  if (!held.link || !is_link(held.link.get(), link)) return false;
  if (!link) held.link.reset();
  return true;
}

bool reached_lending_no_rights(const held_link& held, HANDLE file) {
  return !held.link || link_lends_no_rights(owner_of(held.link.get()).value_or(""), runner(),
                                            owner_of(file).value_or(""));
}
