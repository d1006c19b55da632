#pragma once

#include <string>

// Clearing what killed runs left: a temporary is removed only where it is provably a dead run's
// of this user.

// folder::remove_leftover, in the directory prefix.
void remove_leftover(const std::wstring& prefix, const std::string& name);
