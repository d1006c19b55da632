#pragma once

#include <liburing.h>

#include <string>

#include "pairling/posix/native.h"

// Linux: what each kind of call made at once asks of the system, now or through io_uring.

// A call's result as a call made at once gives it: -errno where it failed.
long or_error(long result);

// Makes c's call (and its close) now, as the system calls themselves.
void make_call_now(call_at_once& c);

// Puts c's call into sqe; where path must outlive the call, it is kept in kept.
void prepare_call(io_uring_sqe* sqe, const call_at_once& c, std::string& kept);

// Whether the ring serves every kind of call (a kernel may lack some).
bool serves_every_kind(io_uring& uring);
