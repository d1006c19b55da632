#pragma once

#include <windows.h>

// What a copy grants others on Windows: its access list.

// Whether every right the access list made grants is one that granted grants too: each entry of
// made that allows a SID something is matched by entries of granted that allow that very SID as
// much, and granted denies nothing, which could take back what its entries allow. A null list
// grants everybody everything. Anything else (another kind of entry, a group that holds a SID)
// is taken for more, which errs towards narrowing.
bool grants_no_more(const ACL* made, const ACL* granted);

// Gives the new, still empty file copy an access list that grants nobody more than source's: the
// one it took from its folder where that grants no more, else source's own, entry for entry.
// Returns false where source's list cannot be read, or copy cannot be given it.
bool grant_no_more_than(HANDLE source, HANDLE copy);
