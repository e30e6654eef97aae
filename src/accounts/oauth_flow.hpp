#pragma once

// The record of the ChatGPT sign-in that runs now, and the signal that stops a
// sign-in's background work. The record lives beside the `Vault`, under the
// same lock, and is never written to a file.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/vault.hpp"

namespace qv::accounts {

// A boolean that starts false and, once true, stays true; whoever watches it is
// told once, on the thread that set it. Watchers added after the signal fired
// are told at once.
class CancelSignal {
 public:
  void send();
  bool sent() const;
  void watch(std::function<void()> watcher);

 private:
  mutable std::mutex mutex_;
  bool sent_ = false;
  std::vector<std::function<void()>> watchers_;
};

class CallbackServer;

struct LoginFlow {
  std::string id;
  std::string state;
  std::string nonce;
  std::string verifier;
  std::string redirectUri;
  std::string authUrl;
  std::string status;  // "waiting", "exchanging", "complete", "failed" or "cancelled"
  std::string error;
  std::string accountId;
  std::optional<Account> account;  // the account signed in again
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  // Kept with the flow so that the server lives exactly as long as the record.
  std::shared_ptr<CallbackServer> server;
};

bool flow_is_live(const LoginFlow& flow);

}  // namespace qv::accounts
