#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Exit statuses of discprobe.
inline constexpr int status_japan = 0;
inline constexpr int status_america = 1;
inline constexpr int status_europe = 2;
inline constexpr int status_unrecognised = -1;  // also: no argument
inline constexpr int status_cannot_open = -2;

// How many bytes at the start of an image hold its identifier.
inline constexpr std::size_t identifier_length = 6;

// Returns the status for the bytes read from the start of an image: the edition whose identifier
// they are exactly, or status_unrecognised (fewer than six bytes never match).
int classify_identifier(std::string_view head);

// What status tells, in one line for a person: the edition the image holds, that it holds none of
// them, or that the image could not be read.
std::string status_in_words(int status);
