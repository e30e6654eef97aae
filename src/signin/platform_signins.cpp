#include "signin/platform_signins.hpp"

#include "accounts/imported_accounts.hpp"
#include "accounts/official_login.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/blocking_pool.hpp"
#include "signin/official_accounts.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

using accounts::Answer;

// The official login documents are read from files: always on the blocking pool.
Answer<json::value> find_official_login(accounts::SubscriptionStores& stores, const std::string& account_id) {
  if (accounts::is_imported_account(account_id)) {
    auto record = accounts::find_imported_account(stores.data_root, account_id);
    if (!record) return std::unexpected(record.error());
    return accounts::check_import_source_login(*record, stores.data_root, stores.isolated);
  }
  if (account_id == accounts::kOwnOfficialId) return read_official_home_auth(stores.official.home);
  return find_stored_official_account(stores.official, account_id);
}

// Platforms whose routines are not built yet answer as the base does.
class PlatformRoutines final : public accounts::PlatformSignins {
 public:
  explicit PlatformRoutines(OfficialCliSource official_cli) : official_cli_(std::move(official_cli)) {}

  net::Awaitable<Answer<json::value>> find_official_account(accounts::SubscriptionStores& stores,
                                                            const std::string& account_id) override {
    co_return co_await net::await_blocking<Answer<json::value>>(
        [&stores, account_id] { return find_official_login(stores, account_id); });
  }

 private:
  // Used by the official account operations that run the client.
  OfficialCliSource official_cli_;
};

}  // namespace

std::shared_ptr<accounts::PlatformSignins> make_platform_signins(OfficialCliSource official_cli) {
  return std::make_shared<PlatformRoutines>(std::move(official_cli));
}

}  // namespace qv::signin
