/*
 * Derives an identity key and a display row from a parsed login document. The ID token's claims
 * are decoded anew on each call and combined with the plain token fields. No state is kept between
 * calls, so the functions can be used in any order.
 */
#include "accounts/official_login.hpp"

#include "accounts/imported_accounts.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "platform/text.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

json::value id_token_claims(const json::value& login) {
  return jwt_claims(core::json_str(core::member_or_null(login, "tokens"), "id_token"));
}

}  // namespace

bool is_official_account_id(std::string_view account_id) {
  return account_id == kOwnOfficialId || account_id.starts_with("official-chatgpt-");
}

std::string official_chatgpt_account_id(const json::value& login) {
  std::string id = core::json_str(core::member_or_null(login, "tokens"), "account_id");
  // The value under `tokens` wins, and the top-level one is read only when it is empty.
  if (!id.empty()) return id;
  return core::json_str(login, "account_id");
}

std::string official_access_token(const json::value& login) {
  return core::json_str(core::member_or_null(login, "tokens"), "access_token");
}

std::string official_account_key(const json::value& login) {
  const json::value claims = id_token_claims(login);
  std::string bytes = official_chatgpt_account_id(login);
  // The NUL separators keep the field boundaries in the hash: without them "ab" + "c" and "a" +
  // "bc" would give the same key.
  bytes += '\0';
  bytes += core::json_str(claims, "sub");
  bytes += '\0';
  bytes += core::json_str(claims, "email");
  return core::sha256_hex(bytes);
}

json::object official_account_summary(std::string_view account_id, const json::value& login) {
  const json::value claims = id_token_claims(login);
  const std::string email = core::json_str(claims, "email");
  const std::string name = core::json_str(claims, "name");
  // A blank name falls back to the email, and an empty email to fixed text, so a row has a label
  // even without claims.
  std::string label = !platform::is_blank(name) ? name : (!email.empty() ? email : std::string("ChatGPT"));
  return json::object{{"id", account_id},
                      {"platform", "chatgpt"},
                      {"authKind", "official"},
                      {"accountKey", official_account_key(login)},
                      {"externalLogin", account_id == kOwnOfficialId},
                      {"label", label},
                      {"email", email},
                      {"status", official_access_token(login).empty() ? "signed-out" : "connected"}};
}

}  // namespace qv::accounts
