#pragma once

#include <cstddef>
#include <functional>

// Work spread over a few threads.

// Calls work(0), ..., work(count - 1), each once, on the calling thread and up to threads - 1
// more, each thread taking the next index not yet taken; returns once every call has returned.
// Where no more threads can be started, the work is done by those there are.
void run_at_once(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& work);
