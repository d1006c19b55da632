#pragma once

#include <string>
#include <string_view>

// The ending of an archive's name, and of its partner's.
inline constexpr std::string_view archive_suffix = ".szs";
inline constexpr std::string_view partner_suffix = "_d.szs";

// Whether name ends in ".szs", exactly and case-sensitively.
bool is_archive_name(std::string_view name);

// Whether name ends in "_d.szs", the ending of a partner copy.
bool is_partner_name(std::string_view name);

// Returns the partner name of an archive name: its whole stem followed by "_d.szs", so that
// "a.b.szs" gets "a.b_d.szs". archive must satisfy is_archive_name.
std::string partner_name_of(std::string_view archive);
