/*
 * Picks the way an official account's quota is read from its id and puts the reading that does not
 * store itself into the usage cache.
 */
#include "signin/official_quota.hpp"

#include <boost/json/value.hpp>

#include "accounts/official_login.hpp"
#include "accounts/official_usage.hpp"
#include "accounts/sign_out.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/blocking_pool.hpp"
#include "signin/official_chatgpt.hpp"

namespace qv::signin {

namespace json = boost::json;

net::Awaitable<std::expected<json::object, std::string>> read_official_quota_row(accounts::SubscriptionStores& stores,
                                                                                 std::string account_id) {
  // Returns before the storing step below, because official_chatgpt_account settles the cache
  // itself.
  if (account_id == accounts::kOwnOfficialId) {
    auto reading = official_chatgpt_account(load_official_chatgpt_account(stores));
    co_return co_await std::move(reading);
  }
  auto limits = accounts::read_official_reset_credits(stores, account_id);
  std::expected<json::value, std::string> row = co_await std::move(limits);
  if (!row) co_return std::unexpected(row.error());
  // An answer that is not an object gives an empty row and leaves the cache alone.
  if (!row->is_object()) co_return json::object{};
  json::object read = std::move(row->get_object());
  auto storing = net::await_blocking<bool>([&stores, &read] {
    accounts::store_official_usage(stores.official.data_root, read);
    return true;
  });
  co_await std::move(storing);
  co_return read;
}

// quota_readers must be set before this runs, as it is used without a check.
void register_official_quota_reader(accounts::SubscriptionStores& stores) {
  stores.quota_readers->add_official(read_official_quota_row);
}

}  // namespace qv::signin
