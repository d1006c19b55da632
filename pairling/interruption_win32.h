#pragma once

#include <string>

// Marks the temporary file at path as one to remove if the run is interrupted. Returns the mark
// for forget_temporary.
int watch_temporary(const std::wstring& path);

// Takes back a mark of watch_temporary (nothing for -1).
void forget_temporary(int mark);
