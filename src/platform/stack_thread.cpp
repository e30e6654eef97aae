/*
 * Runs a callable on a new thread with a chosen stack size and joins it before returning.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

namespace qv::platform {
namespace {

void* run_work(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

bool run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // A size below the system's minimum is refused here, and then no thread is started.
  const bool sized = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread{};
  // Passing the caller's object by address works because the join below outlasts its use.
  const bool started =
      sized && pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace qv::platform
