#pragma once

#include <string>

#include "pairling/folder.h"
#include "pairling/win32/temporaries.h"

// Giving a whole copy its partner's name.

// folder::name, in the directory prefix, where links_refused is set once the file system refuses
// a second name for a file (FAT, exFAT): partners are then named by rename.
name_outcome publish(const std::wstring& prefix, temporary& copy, const std::string& target,
                     bool& links_refused);
