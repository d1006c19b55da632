#pragma once

#include <string>
#include <string_view>

// Whether name ends in ".szs", exactly and case-sensitively.
bool is_archive_name(std::string_view name);

// Whether name ends in "_d.szs", the ending of a partner copy.
bool is_partner_name(std::string_view name);

// Returns the partner name of an archive name: its whole stem followed by "_d.szs", so that
// "a.b.szs" gets "a.b_d.szs". archive must satisfy is_archive_name.
std::string partner_name_of(std::string_view archive);
