#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pairling/file_system.h"

// An archive that needs its partner, and the partner's name.
struct partner_job {
  std::string source;
  std::string partner;
};

// Removes the temporary files of name_list that runs killed or cut off by a power loss left in
// dir, where this run holds dir's lock.
void remove_leftovers(open_directory& dir, const std::vector<std::string>& name_list);

// The archives of the sorted name_list that are not partners and have none, in name_list's order.
std::vector<partner_job> choose_partners_to_make(const std::vector<std::string>& name_list);

// Makes the partners of jobs in dir whose names the file system finds free, in their order,
// counting each in copied and writing its copy line once its name is durable. Copies are made in
// batches: each batch is copied into temporaries, made durable at once, then published in order.
// Returns false, having written the error message, at the first copy that fails; the partners
// before it are published and reported, none after it.
bool make_partners(open_directory& dir, const std::vector<partner_job>& jobs, int& copied);

// Writes text to standard output at once. Returns false, having written the error message, when
// it cannot.
bool report(std::string_view text);
