#pragma once

// A thread with a stack of a chosen size, joined before the call returns: for
// work whose depth the default stack of a secondary thread may not hold.

#include <cstddef>
#include <functional>

namespace qv::platform {

// Runs `work` on a new thread with `stack_bytes` of stack and waits for it; false
// when the thread could not be created (`work` did not run).
bool run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace qv::platform
