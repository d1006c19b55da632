#pragma once

#include <string>

// Whether a folder is reached over a network.

// Whether the directory prefix (in "\\?\" form, with its trailing separator) is on a share: a UNC
// path, a drive Windows reports as remote (a mapped drive), or one whose every answer takes a
// round trip of more than a few milliseconds (a share that a FUSE client, or another such layer,
// shows as a local drive).
bool reached_over_a_network(const std::wstring& prefix);
