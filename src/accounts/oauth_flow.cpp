/*
 * Fires a one-shot signal whose flag and watcher list share one mutex, so a watcher is either
 * queued for send() or run by watch() itself.
 */
#include "accounts/oauth_flow.hpp"

namespace qv::accounts {

void CancelSignal::send() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    watchers.swap(watchers_);
  }
  // Called after unlocking, so watchers may use the signal themselves.
  for (auto& watcher : watchers) watcher();
}

bool CancelSignal::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void CancelSignal::watch(std::function<void()> watcher) {
  {
    std::lock_guard lock(mutex_);
    if (!sent_) {
      watchers_.push_back(std::move(watcher));
      return;
    }
  }
  watcher();
}

bool flow_is_live(const LoginFlow& flow) { return flow.status == "waiting" || flow.status == "exchanging"; }

}  // namespace qv::accounts
