#include <cerrno>

#include "pairling/posix/native.h"

// A build without a system layer: the portable core does everything.

native_result native_make_unnamed_file(int /*dir_fd*/, mode_t /*mode*/, int& /*fd*/) {
  return native_result::not_served;
}

int native_link_unnamed_file(int /*fd*/, int /*dir_fd*/, const char* /*target*/) {
  // Never reached: no file is made without a name.
  errno = ENOSYS;
  return -1;
}

int native_hold_file(int /*fd*/) { return -1; }

native_result native_meet_entry(int /*dir_fd*/, const char* /*name*/, struct stat& /*info*/,
                                int& /*fd*/, std::string& /*target*/) {
  return native_result::not_served;
}

bool native_is_pseudo_file(int /*fd*/) { return false; }

native_result native_read_entry_names(int /*dir_fd*/, std::vector<std::string>& /*names*/) {
  return native_result::not_served;
}

file_system_kind native_file_system_kind(int /*dir_fd*/, const struct stat* /*dir*/) { return {}; }

mode_t native_bits_granted(int /*fd*/, mode_t mode) { return mode; }

void native_drop_access_acl(int /*fd*/) {}

std::optional<std::string> native_process_space() { return std::string(); }

native_result native_clone(int /*in*/, int /*out*/, off_t /*size*/) {
  return native_result::not_served;
}

native_result native_copy_range(int /*in*/, int /*out*/, off_t /*offset*/, off_t /*length*/,
                                off_t& /*copied*/) {
  return native_result::not_served;
}

native_result native_rename_without_replacing(int /*from_dir*/, const char* /*from*/,
                                              int /*to_dir*/, const char* /*to*/) {
  return native_result::not_served;
}

native_result native_flush_file_system_alone(int /*dir_fd*/, std::uint64_t /*own_bytes*/) {
  return native_result::not_served;
}

native_result native_write_back(std::span<file_to_write_back> /*files*/, device_pace& /*pace*/,
                                std::chrono::steady_clock::time_point /*deadline*/,
                                std::size_t& /*whole*/) {
  return native_result::not_served;
}

native_result native_pace_write_back(std::span<const file_piece> /*before*/,
                                     std::span<const file_piece> /*piece*/) {
  return native_result::not_served;
}
