#include <cerrno>

#include "pairling/posix/fast.h"

// A build without a system layer: the portable core does everything.

fast_result fast_make_unnamed_file(int /*dir_fd*/, mode_t /*mode*/, int& /*fd*/) {
  return fast_result::not_served;
}

int fast_link_unnamed_file(int /*fd*/, int /*dir_fd*/, const char* /*target*/) {
  // Never reached: no file is made without a name.
  errno = ENOSYS;
  return -1;
}

fast_result fast_meet_entry(int /*dir_fd*/, const char* /*name*/, struct stat& /*info*/,
                            int& /*fd*/, std::string& /*target*/) {
  return fast_result::not_served;
}

bool fast_is_pseudo_file(int /*fd*/) { return false; }

mode_t fast_bits_granted(int /*fd*/, mode_t mode) { return mode; }

void fast_drop_access_acl(int /*fd*/) {}

bool fast_process_space(std::string& /*identity*/) { return true; }

fast_result fast_clone(int /*in*/, int /*out*/, off_t /*size*/) { return fast_result::not_served; }

fast_result fast_copy_range(int /*in*/, int /*out*/, off_t /*offset*/, off_t /*length*/,
                            off_t& /*copied*/) {
  return fast_result::not_served;
}

fast_result fast_rename_without_replacing(int /*dir_fd*/, const char* /*from*/,
                                          const char* /*to*/) {
  return fast_result::not_served;
}

bool fast_whole_flush_reaches_storage(int /*dir_fd*/) { return false; }

fast_result fast_flush_file_system_alone(int /*dir_fd*/, std::uint64_t /*own_bytes*/) {
  return fast_result::not_served;
}

fast_result fast_write_back(std::span<const file_to_write_back> /*files*/,
                            std::chrono::steady_clock::time_point /*deadline*/,
                            std::size_t& /*whole*/) {
  return fast_result::not_served;
}

fast_result fast_pace_write_back(int /*fd*/, std::uint64_t /*from*/, std::uint64_t /*to*/) {
  return fast_result::not_served;
}
