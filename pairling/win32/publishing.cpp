#include "pairling/win32/publishing.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/win32/windows_text.h"
#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"
#include "pairling/win32/watched_temporaries.h"

namespace {

constexpr int file_link_information = 11;

// FILE_LINK_INFORMATION, which only the driver kit's headers declare.
struct link_information {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

struct io_status {
  void* status;
  ULONG_PTR information;
};

enum class naming { made, taken, unsupported, refused };

// Gives the open file the further name path (in "\\?\" form), never replacing an entry there.
naming add_name(HANDLE file, const std::wstring& path) {
  // The native call takes the native form of the path: "\??\" for "\\?\".
  if (!path.starts_with(L"\\\\?\\")) return naming::unsupported;
  const std::wstring native = L"\\??\\" + path.substr(4);
  std::vector<unsigned char> buffer(sizeof(link_information) + native.size() * sizeof(wchar_t));
  auto* link = reinterpret_cast<link_information*>(buffer.data());
  link->ReplaceIfExists = FALSE;
  link->RootDirectory = nullptr;
  link->FileNameLength = static_cast<ULONG>(native.size() * sizeof(wchar_t));
  std::copy(native.begin(), native.end(), link->FileName);
  io_status status{};
  unsigned long answer = 0;
  waiting_out_a_hold([&] {
    answer = static_cast<unsigned long>(calls().NtSetInformationFile(
        file, &status, link, static_cast<ULONG>(buffer.size()), file_link_information));
    SetLastError(answer == 0xC0000043UL ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS);
    return answer == 0;
  });
  switch (answer) {
    case 0:
      return naming::made;
    case 0xC0000035UL:  // STATUS_OBJECT_NAME_COLLISION
      return naming::taken;
    case 0xC00000BBUL:  // STATUS_NOT_SUPPORTED: FAT, exFAT
    case 0xC0000010UL:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000003UL:  // STATUS_INVALID_INFO_CLASS
    case 0xC0000002UL:  // STATUS_NOT_IMPLEMENTED
    case 0xC000000DUL:  // STATUS_INVALID_PARAMETER
      return naming::unsupported;
    default:
      return naming::refused;
  }
}

// Gives the open file the name path by renaming it, never replacing an entry there.
name_outcome rename_to(HANDLE file, const std::wstring& path) {
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (path.size() + 1) * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::copy(path.begin(), path.end(), rename->FileName);  // the buffer's zeros end it
  if (waiting_out_a_hold([&] {
        return calls().SetFileInformationByHandle(file, FileRenameInfo, rename,
                                                  static_cast<DWORD>(buffer.size())) != 0;
      })) {
    return name_outcome::named;
  }
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? name_outcome::taken
                                                                     : name_outcome::failed;
}

// Marks the temporary name of the open file, whose data a partner's name holds too, for
// deletion: that name alone goes as the handle closes. Returns false where it stays.
bool drop_temporary_name(HANDLE file) {
  if (mark_for_deletion(file, true)) return true;
  BY_HANDLE_FILE_INFORMATION info;
  return calls().GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         mark_for_deletion_even_read_only(file, info.dwFileAttributes);
}

}  // namespace

name_outcome publish(const std::wstring& prefix, temporary& copy, const std::string& target,
                     bool& links_refused) {
  const std::wstring to = prefix + to_wide(target);
  // A name marked for deletion takes no further name. A kill from here until the partner is
  // named leaves the temporary, a dead run's that the next run removes.
  if (copy.marked_for_deletion && !mark_for_deletion(copy.file, false)) {
    return name_outcome::failed;
  }
  copy.marked_for_deletion = false;
  // A further name is made only where the name is free, in one step of the file system's: a
  // rename that must not replace is a look then a rename on some (wine, a Samba server), and
  // two runs at once could each name a partner there. Through the handle, so that no other
  // file can be published under target.
  naming link = links_refused ? naming::unsupported : add_name(copy.file, to);
  if (link == naming::unsupported) links_refused = true;
  name_outcome outcome = link == naming::made    ? name_outcome::named
                         : link == naming::taken ? name_outcome::taken
                                                 : rename_to(copy.file, to);
  if (outcome != name_outcome::named) {
    copy.marked_for_deletion = mark_for_deletion(copy.file, true);
    return outcome;
  }
  forget_temporary(copy.mark);
  copy.mark = -1;
  if (link != naming::made) {
    copy.renamed = true;
    return outcome;
  }
  // A kill before the handle closes leaves the temporary as a second name of the partner, which
  // the next run removes: removing it frees and changes no data.
  copy.linked = true;
  copy.marked_for_deletion = drop_temporary_name(copy.file);
  CloseHandle(copy.file);
  copy.file = INVALID_HANDLE_VALUE;
  return outcome;
}
