#pragma once

#include <string>

// Clearing what killed runs left.

// folder::remove_leftover, in the directory dir_fd.
void remove_leftover(int dir_fd, const std::string& name);
