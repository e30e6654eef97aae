#include "accounts/signin_control.hpp"

#include <algorithm>
#include <mutex>

#include "accounts/accounts_view.hpp"
#include "accounts/messages.hpp"
#include "accounts/oauth_login.hpp"
#include "accounts/subscription_stores.hpp"

namespace qv::accounts {

namespace {

constexpr std::string_view kPlatforms[] = {"", "chatgpt", "chatgpt-official", "grok", "copilot", "claude", "cursor"};

bool is_official_id(std::string_view id) {
  return id == "official-chatgpt" || id.starts_with("official-chatgpt-");
}

// Every flow of every platform, stopped. Safe to run beside a start or another cancel:
// each platform's flow has its own lock.
net::Awaitable<void> cancel_all_flows(SubscriptionStores& stores) {
  co_await stores.signins->cancel_platform_logins(stores);
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  if (stores.login_flow && flow_is_live(*stores.login_flow)) {
    stores.login_flow->status = "cancelled";
    stores.login_flow->cancel->send();
  }
}

}  // namespace

std::optional<std::string> effective_sign_in_platform(const std::string& platform, const std::string& account_id) {
  if (std::ranges::find(kPlatforms, platform) == std::end(kPlatforms)) return std::nullopt;
  const std::string_view id = account_id;
  if (platform == "chatgpt-official" || is_official_id(id)) return "chatgpt-official";
  if (id.starts_with("cursor-") || platform == "cursor") return "cursor";
  if (id.starts_with("claude-subscription-") || platform == "claude") return "claude";
  if (id.starts_with("copilot-") || platform == "copilot") return "copilot";
  if (id.starts_with("grok-") || platform == "grok") return "grok";
  return "chatgpt";
}

net::Awaitable<std::expected<boost::json::object, std::string>> start_subscription_login(
    std::shared_ptr<SubscriptionStores> stores, std::string platform, std::string account_id) {
  auto effective = effective_sign_in_platform(platform, account_id);
  if (!effective) co_return std::unexpected(std::string(msg::kSignInPlatformUnsupported));
  {
    // Starts and cancels run one at a time: two overlapping starts would
    // otherwise each cancel before the other starts and leave two live flows.
    core::CoreLock::Hold control = co_await stores->signin_control_lock.lock();
    co_await cancel_all_flows(*stores);
    {
      std::lock_guard lock(stores->login_platform_mutex);
      stores->login_platform = *effective;
    }
    std::expected<void, std::string> started;
    if (*effective == "chatgpt") started = co_await start_chatgpt_oauth_login(stores, account_id);
    else started = co_await stores->signins->start_platform_login(*stores, *effective, account_id);
    if (!started) co_return std::unexpected(started.error());
  }
  co_return co_await subscription_accounts_snapshot(*stores);
}

net::Awaitable<boost::json::object> cancel_subscription_sign_in(std::shared_ptr<SubscriptionStores> stores) {
  // Not behind the control lock: a start holds it while it waits up to 20 s for the
  // client's address, and the user's cancel must end that wait, not queue behind it.
  // A cancel that lands before the start has stored its flow leaves that flow waiting,
  // as if it had come first; the next cancel ends it.
  co_await cancel_all_flows(*stores);
  co_return co_await subscription_accounts_snapshot(*stores);
}

net::Awaitable<std::expected<std::string, std::string>> pending_login_status(SubscriptionStores& stores) {
  std::string platform;
  {
    std::lock_guard lock(stores.login_platform_mutex);
    platform = stores.login_platform;
  }
  if (platform == "chatgpt-official" || platform == "cursor" || platform == "claude" || platform == "copilot" ||
      platform == "grok") {
    co_return co_await stores.signins->pending_platform_address(stores, platform);
  }
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  if (stores.login_flow && stores.login_flow->status == "waiting") co_return stores.login_flow->authUrl;
  co_return std::unexpected(std::string(msg::kNoPendingLogin));
}

}  // namespace qv::accounts
