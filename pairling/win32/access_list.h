#pragma once

#include <windows.h>

#include <memory>
#include <mutex>

// What a copy grants others on Windows: its access list.

// Whether every right the access list made grants is one that granted grants too: each entry of
// made that allows a SID something is matched by entries of granted that allow that very SID as
// much, and granted denies nothing, which could take back what its entries allow. A null list
// grants everybody everything. Anything else (another kind of entry, a group that holds a SID)
// is taken for more, which errs towards narrowing.
bool grants_no_more(const ACL* made, const ACL* granted);

struct access_list;

// What the run's new files take from their folder, the same for each: read from the first. Copies
// made at once ask it under the lock.
struct folder_rights {
  std::mutex lock;
  bool asked = false;
  std::shared_ptr<const access_list> made;  // null where it could not be read
};

// Gives the new, still empty file copy an access list that grants nobody more than source's: the
// one it took from its folder (folder, read from copy the first time) where that grants no more,
// else source's own, entry for entry. Returns false where source's list cannot be read, or copy
// cannot be given it.
bool grant_no_more_than(HANDLE source, HANDLE copy, folder_rights& folder);
