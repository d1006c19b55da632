#pragma once

#include <windows.h>

#include <string>

// What kind of drive a folder is on, and whether it is reached over a network.

// The kind of drive of the volume that holds the directory prefix (in "\\?\" form, with its
// trailing separator), as GetDriveTypeW tells it: DRIVE_UNKNOWN where its volume cannot be told.
UINT drive_type_of(const std::wstring& prefix);

// Whether the directory prefix is on a share: a UNC path, a drive_type of DRIVE_REMOTE (a mapped
// drive; drive_type_of tells it), or one whose every answer takes a round trip of more than a few
// milliseconds (a share that a FUSE client, or another such layer, shows as a local drive).
bool reached_over_a_network(const std::wstring& prefix, UINT drive_type);
