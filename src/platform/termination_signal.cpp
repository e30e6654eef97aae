/*
 * Blocks the two termination signals and later collects them with a synchronous wait; a separate
 * check looks for a named display. Blocking has to come first, since sigwait expects its signals
 * to be blocked, and both steps build the same set.
 */
#include "platform/termination_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/environment.hpp"

namespace qv::platform {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
  const sigset_t set = termination_set();
  for (;;) {
    int signal_number = 0;
    const int rc = sigwait(&set, &signal_number);
    if (rc == 0) return signal_number;
    // An unexpected failure is reported as SIGTERM, so the caller ends instead of waiting forever.
    if (rc != EINTR) return SIGTERM;
  }
}

bool has_graphical_display() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    if (auto value = env_var(name); value && !value->empty()) return true;
  }
  return false;
}

}  // namespace qv::platform
