#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor (POSIX systems).
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up the descriptor, closed elsewhere, unclosed.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that a late write error is seen. Returns false when close reports one.
  bool close_checked() { return close(release()) == 0; }

 private:
  // Closes the descriptor held, if any, and holds fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

  int fd_;
};
