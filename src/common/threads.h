// Detached threads with a stack size of our choosing (the voice workers and transcriptions use 2 MiB).
#pragma once

#include <cstddef>
#include <functional>

namespace korvo {

inline constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// Starts `body` on a detached thread; false when the system refused a thread.
bool start_detached_thread(std::function<void()> body, std::size_t stack_size = worker_stack_size);

}  // namespace korvo
