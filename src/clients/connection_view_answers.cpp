/*
 * Works out the two sign-in lists of the account answers afresh from the saved connections and
 * hands the rest back as it came.
 */
#include "clients/connection_view_answers.hpp"

#include "clients/client_route_lookup.hpp"
#include "core/vorna.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::clients {

core::AccountAnswers connection_view_answers(const core::Vorna& core, core::AccountAnswers accounts) {
  // Entries the caller passed in must not survive next to the new ones.
  accounts.official_chatgpt_logins.clear();
  accounts.native_auth_bound.clear();
  for (const core::Provider& connection : core.settings.connections) {
    const std::string& account = connection.subscription_account_id;
    if (account.empty()) continue;
    // This list holds account ids, the next one connection ids.
    if (has_official_chatgpt_login(core, account)) accounts.official_chatgpt_logins.push_back(account);
    if (signin::binding_matches_connection(connection)) accounts.native_auth_bound.push_back(connection.id);
  }
  return accounts;
}

}  // namespace qv::clients
