#include "pairling/win32/access_list.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <memory>
#include <mutex>

#include "pairling/win32/calls.h"
#include "pairling/win32/file_handle.h"

// A file's rights: its access list (null: everybody may do everything) and how it inherits.
struct access_list {
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::unique_ptr<void, decltype(&LocalFree)> descriptor{nullptr, &LocalFree};
};

namespace {

enum class reading { read, none_kept, failed };

// Reads the access list of the open file, which needs READ_CONTROL.
reading read_access_list(HANDLE file, access_list& list) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = calls().GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, &list.dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    // A file system that keeps no rights (FAT, exFAT) lets everybody do everything with every
    // file, whatever it answers when asked for them.
    DWORD flags = 0;
    const bool keeps_none = calls().GetVolumeInformationByHandleW(file, nullptr, 0, nullptr,
                                                                  nullptr, &flags, nullptr, 0) &&
                            (flags & FILE_PERSISTENT_ACLS) == 0;
    return keeps_none ? reading::none_kept : reading::failed;
  }
  list.descriptor.reset(descriptor);
  DWORD revision = 0;
  return GetSecurityDescriptorControl(descriptor, &list.control, &revision) ? reading::read
                                                                            : reading::failed;
}

// The rights mask with its generic rights made a file's own.
ACCESS_MASK file_rights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// The entry at index of list, or null.
const ACE_HEADER* entry_of(const ACL* list, DWORD index) {
  void* entry = nullptr;
  return GetAce(const_cast<ACL*>(list), index, &entry) ? static_cast<const ACE_HEADER*>(entry)
                                                       : nullptr;
}

// Whether the entry applies to a file: one meant only for what a folder holds does not.
bool applies_to_file(const ACE_HEADER& entry) { return (entry.AceFlags & INHERIT_ONLY_ACE) == 0; }

// The SID an allowing or denying entry names.
PSID sid_of(const ACE_HEADER& entry) {
  // Both kinds keep their SID at the same place.
  return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE&>(entry).SidStart);
}

// The rights an allowing or denying entry names, a file's own.
ACCESS_MASK mask_of(const ACE_HEADER& entry) {
  return file_rights(reinterpret_cast<const ACCESS_ALLOWED_ACE&>(entry).Mask);
}

// Sets allowed to the rights the list's entries allow sid itself. Returns false where the list
// does anything but allow.
bool allowed_to(const ACL& list, PSID sid, ACCESS_MASK& allowed) {
  allowed = 0;
  for (DWORD i = 0; i < list.AceCount; ++i) {
    const ACE_HEADER* entry = entry_of(&list, i);
    if (entry == nullptr) return false;
    if (!applies_to_file(*entry)) continue;
    if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    if (EqualSid(sid_of(*entry), sid)) allowed |= mask_of(*entry);
  }
  return true;
}

// Gives the open file copy the access list of list, with how it inherits.
bool give_access_list(HANDLE copy, const access_list& list) {
  SECURITY_DESCRIPTOR descriptor;
  constexpr SECURITY_DESCRIPTOR_CONTROL inheriting = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  // SetSecurityInfo would add the folder's inheritable entries to an unprotected list (wine adds
  // them to any), which may grant more than source's.
  return InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, list.dacl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, inheriting, list.control & inheriting) &&
         waiting_out_a_hold([&] {
           return calls().SetKernelObjectSecurity(copy, DACL_SECURITY_INFORMATION, &descriptor) !=
                  0;
         });
}

}  // namespace

bool grants_no_more(const ACL* made, const ACL* granted) {
  if (granted == nullptr) return true;
  if (made == nullptr) return false;
  for (DWORD i = 0; i < made->AceCount; ++i) {
    const ACE_HEADER* entry = entry_of(made, i);
    if (entry == nullptr) return false;
    // A denial only takes rights away.
    if (!applies_to_file(*entry) || entry->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    ACCESS_MASK allowed = 0;
    if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !allowed_to(*granted, sid_of(*entry), allowed) || (mask_of(*entry) & ~allowed) != 0) {
      return false;
    }
  }
  return true;
}

bool grant_no_more_than(HANDLE source, HANDLE copy, folder_rights& folder) {
  access_list from;
  switch (read_access_list(source, from)) {
    case reading::none_kept:
      return true;
    case reading::failed:
      return false;
    case reading::read:
      break;
  }
  // The folder's list, where it grants no more, keeps what the folder's owner set up for what is
  // made there. Every copy of the run takes the same from the folder: it is read once.
  {
    const std::lock_guard<std::mutex> asking(folder.lock);
    if (!folder.asked) {
      auto made = std::make_shared<access_list>();
      if (read_access_list(copy, *made) == reading::read) folder.made = std::move(made);
      folder.asked = true;
    }
  }
  if (folder.made && grants_no_more(folder.made->dacl, from.dacl)) return true;
  return give_access_list(copy, from);
}
