#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "pairling/win32/file_handle.h"

// Following a source that is a link (a symbolic link, a junction) only where that lends nobody
// else's rights.

// Whether following a link owned by link_owner lends a run of runner nobody else's rights: where
// the link is the runner's own, the Administrators group's, or the owner's of the file it leads to
// (file_owner). Owners are SIDs in their text form; "" is one that could not be read.
bool link_lends_no_rights(const std::string& link_owner, const std::string& runner,
                          const std::string& file_owner);

// The owner of the open file (it needs READ_CONTROL) as a SID's text form: "" where the file keeps
// none (FAT) or it cannot be read, nothing where it cannot be written as text.
std::optional<std::string> owner_of(HANDLE file);

// The user running this process as a SID's text form, or "" where it cannot be read.
const std::string& runner();

// A source's entry where it is a link, held so that it can be neither removed, renamed nor
// rewritten until what it leads to is open and judged; null where the entry is no link.
struct held_link {
  unique_handle link;
};

// Sets reparse_point to whether the entry open as itself (FILE_FLAG_OPEN_REPARSE_POINT) is a
// reparse point: a link, or a file a filter stands in front of. Returns false where it cannot
// tell.
bool is_reparse_point(HANDLE entry, bool& reparse_point);

// Looks at the entry at path itself, and holds it where it is a link. Returns false where it
// cannot be looked at.
bool hold_link(const std::wstring& path, held_link& held);

// Whether the open file, reached through held, was reached lending nobody else's rights: through
// no link, or through one link_lends_no_rights follows.
bool reached_lending_no_rights(const held_link& held, HANDLE file);
