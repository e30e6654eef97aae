// Subscription accounts tied to saved connections, through the real program in
// isolated line mode: connecting, removing and renaming accounts, and signing out
// an imported account, with a fake authorization service on 127.0.0.1 and the
// test playing the browser.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "operations/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/id_token_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
namespace opmsg = operations::msg;
using test::ask;
using test::read_text;
using test::write_text;

using test::error_of;
using test::result_of;

// Works on an operation's answer and on the saved settings document alike, since both keep their
// rows under "connections". A document without such an array gives an empty list.
std::vector<std::string> connection_ids(const json::value& view) {
  std::vector<std::string> ids;
  if (const json::array* rows = core::as_array(core::member(view, "connections"))) {
    for (const json::value& row : *rows) ids.push_back(core::json_str(row, "id"));
  }
  return ids;
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The browser's return to the sign-in's callback address.
int browse(const std::string& address) {
  // The address is split so that host and port can go to the resolver as separate texts; the port
  // must be written out in the address, as it is in a callback on a local port.
  auto url = boost::urls::parse_uri(address);
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::asio::ip::tcp::resolver resolver(io);
  stream.connect(resolver.resolve(std::string(url->host()), std::string(url->port())));
  // The target is the path with its query, still percent-encoded as the request line needs it; 11
  // stands for HTTP/1.1.
  http::request<http::empty_body> request(http::verb::get, std::string(url->encoded_target()), 11);
  // HTTP/1.1 requires a Host header, and it carries the port because the callback does not listen
  // on the default one.
  request.set(http::field::host, std::string(url->encoded_host_and_port()));
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Blocks until the whole response is in. When this function returns, the program has answered
  // the callback, so sign_in can look at the flow straight away.
  http::read(stream, buffer, response);
  return static_cast<int>(response.result_int());
}

// Values come back percent-decoded, with "+" read as a space, so a redirect_uri found here can be
// used as an address directly. When a key repeats, the last value wins, and a key that is absent
// reads as an empty string through operator[].
std::map<std::string, std::string> query_of(const std::string& address) {
  std::map<std::string, std::string> out;
  auto url = boost::urls::parse_uri(address);
  for (const auto& param : url->params(boost::urls::encoding_opts(true))) out[param.key] = param.value;
  return out;
}

// Builds a saved connection with the id the tests expect the program to give an account's
// connection: account "acct-1" becomes "subscription-acct-1". The id and subscriptionAccountId
// must name the same account, because the tests find the row by the former.
json::object subscription_connection(const std::string& account_id, const std::string& name) {
  return json::object{{"id", "subscription-" + account_id},
                      {"codexProviderId", "qel_vask"},
                      {"displayName", name},
                      {"providerPreset", "auto"},
                      {"baseUrl", "http://127.0.0.1:9/v1"},
                      {"bearerToken", ""},
                      {"subscriptionAccountId", account_id},
                      {"adapter", "responses"},
                      {"codexApiFormat", "responses"},
                      {"codexModel", "gpt-5"},
                      {"codexContextWindow", 0},
                      {"claudeModels", nullptr}};
}

// Subject, email and chatgptAccountId are derived from the id, so accounts with different ids also
// differ in identity: "acct-1" gets the subject "sub-acct-1" and the ChatGPT account "cg-acct-1".
accounts::Account vault_account(const std::string& id) {
  accounts::Account a;
  a.id = id;
  a.label = "Work";
  a.subject = "sub-" + id;
  a.email = id + "@example.com";
  a.clientId = "client";
  a.access = "access";
  a.refresh = "refresh";
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg-" + id;
  return a;
}

// A data folder that a first run made the program's own, a fake service that
// answers as the authorization server, and settings edited before each start.
struct AccountsFixture {
  // Members are built in this order and destroyed in reverse. root is computed from dir and so has
  // to follow it, and the folder outlives the fake service.
  test::TempDir dir;
  fs::path root = dir / "run";
  test::FakeUpstream upstream;
  test::IdTokenSigner signer;

  // The single getState request is the whole input of this run, which must end with exit code 0.
  // It leaves behind the settings.json that settings() and edit_settings() read, so neither works
  // before this constructor has finished.
  AccountsFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // The public keys belonging to signer are published here, so that the ID tokens sign_in makes
    // with the same signer can be verified. Without this answer the key lookup would find nothing.
    upstream.answer("GET", "/.well-known/jwks.json", test::FakeAnswer::json(200, signer.key_set()));
  }

  // Reads the file again on each call, so the result shows what is on disk at that moment. It is
  // returned by value: a caller that keeps a pointer or reference into the document must first
  // store it in a named variable.
  json::value settings() const { return core::parse_json(read_text(root / "settings.json")).value(); }

  // Reads the whole document, lets the change work on its root object and writes everything back.
  // Called before start() it prepares what the program will find; called while the program runs it
  // plays a person editing the file by hand.
  template <typename Change>
  void edit_settings(Change change) const {
    json::value document = settings();
    change(document.as_object());
    write_text(root / "settings.json", core::write_json(document, core::JsonStyle::pretty));
  }

  // Replaces the whole store instead of adding to it, so one call must name all the accounts a
  // test needs, and it belongs before start().
  void write_vault(std::vector<accounts::Account> accounts) const {
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = std::move(accounts);
    write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
  }

  // Uses the folder prepared by the constructor and sends subscription traffic to the fake
  // service. Tests keep the returned program in a variable declared after the fixture, so it is
  // destroyed before the service and the folder it uses.
  test::RunningProgram start() {
    return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc",
                                                  "--subscription-test-endpoint", upstream.url("/")});
  }

  // A ChatGPT sign-in of `subject` from its start to the browser's return; the
  // signed-in account's id.
  std::string sign_in(test::RunningProgram& program, const std::string& subject) {
    // An empty accountId asks for a new sign-in instead of naming an account that exists already.
    ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt","accountId":""}])");
    // This address carries the redirect_uri, state and nonce of the flow just begun. It has to be
    // fetched before the tokens are built, because the ID token must repeat the nonce.
    auto query = query_of(std::string(
        core::as_string(core::member(ask(program, "subscriptionTestAuthorizationUrl", "[]"), "result")).value_or("")));
    std::string issuer = upstream.url("/");
    while (issuer.ends_with('/')) issuer.pop_back();
    // The audience must equal the client_id that the browser hands back below, and the nonce must
    // be the one from the address. The subject and the ChatGPT account id stay the same between
    // calls for one user, which lets a second sign-in find the same account.
    json::object claims{{"iss", issuer},       {"aud", "client-new"}, {"sub", subject},
                        {"email", "a@example.com"}, {"exp", 4'000'000'000}, {"nonce", query["nonce"]},
                        {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "cg-1"}}}};
    json::object tokens{{"access_token", "access-1"}, {"refresh_token", "refresh-1"},
                        {"id_token", signer.token(claims)}, {"token_type", "Bearer"}, {"expires_in", 3600},
                        {"scope", "openid resource.invoke chatgpt.tokens.use.direct"}};
    // The token answer has to be in place before the browser returns, since that return makes the
    // program exchange the code for tokens.
    upstream.answer("POST", "/api/accounts/oauth/token", test::FakeAnswer::json(200, core::write_json(tokens)));
    // The state from the address goes back unchanged, which ties this return to the waiting flow.
    // The redirect address was decoded by query_of, so the query can simply be appended.
    EXPECT_EQ(browse(query["redirect_uri"] + "?code=c1&client_id=client-new&state=" + query["state"]), 200);
    // The flow is read once, without polling: the exchange must be finished by the time the
    // program answers the browser.
    const json::value flow = core::member_or_null(result_of(ask(program, "getSubscriptionAccounts", "[]")), "flow");
    EXPECT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
    return core::json_str(flow, "accountId");
  }
};

// The pointer leads into the document passed in, which must outlive it; a temporary from
// settings() would leave it dangling. It is null when the settings hold no such array.
const json::array* removed_list(const json::value& settings) {
  return core::as_array(core::member(settings, "removedSubscriptionAccounts"));
}

// Follows one account through sign-in, connection, removal, a refused reconnection and a new
// sign-in. The steps build on each other's saved state in a single run of the program, so their
// order matters.
TEST(AccountConnectionProgram, SignedInAccountConnectsAndARemovedOneWaitsForANewSignIn) {
  AccountsFixture fixture;
  auto program = fixture.start();

  // This flow is left waiting on purpose. sign_in below begins another one, and that one is
  // completed.
  ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt","accountId":""}])");
  EXPECT_EQ(error_of(ask(program, "removeSubscriptionAccounts", R"([["acct-elsewhere"]])")),
            opmsg::kFinishSignInBeforeRemoval)
      << "a waiting flow holds every removal back, whichever account it is for";

  const std::string account_id = fixture.sign_in(program, "user-1");
  ASSERT_FALSE(account_id.empty());
  const std::string connection_id = "subscription-" + account_id;
  const json::value connected = ask(program, "connectSubscriptionAccount", "[\"" + account_id + "\"]");
  EXPECT_TRUE(holds(connection_ids(result_of(connected)), connection_id)) << core::write_json(connected);
  EXPECT_TRUE(holds(connection_ids(result_of(ask(program, "getProviders", "[]"))), connection_id));

  // Removal takes a list of ids as its first argument, hence the doubled brackets; connecting
  // takes the bare id.
  const json::value removed = ask(program, "removeSubscriptionAccounts", "[[\"" + account_id + "\"]]");
  EXPECT_FALSE(holds(connection_ids(result_of(removed)), connection_id)) << core::write_json(removed);
  const json::value after_removal = fixture.settings();
  const json::array* entries = removed_list(after_removal);
  ASSERT_NE(entries, nullptr);
  // Exactly one entry also shows that the refused removal of "acct-elsewhere" recorded nothing.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(core::json_str(entries->at(0), "id"), account_id);
  EXPECT_TRUE(entries->at(0).at("accountKey").is_string()) << core::write_json(*entries);
  EXPECT_TRUE(entries->at(0).at("flowId").is_string()) << "the completed flow of the moment is recorded";

  // Connecting does not lift the removal by itself; the account stays refused until its owner
  // signs in again.
  EXPECT_EQ(error_of(ask(program, "connectSubscriptionAccount", "[\"" + account_id + "\"]")),
            opmsg::kAccountRemovedFromVask);
  // The id must come out the same, because connection_id was computed from the first sign-in and
  // is used again below.
  EXPECT_EQ(fixture.sign_in(program, "user-1"), account_id) << "the same login signs the same account in again";
  const json::value reconnected = ask(program, "connectSubscriptionAccount", "[\"" + account_id + "\"]");
  EXPECT_TRUE(holds(connection_ids(result_of(reconnected)), connection_id)) << core::write_json(reconnected);
  const json::value after_reconnect = fixture.settings();
  const json::array* after = removed_list(after_reconnect);
  // A missing list and an empty one both mean that no account is held back.
  EXPECT_TRUE(after == nullptr || after->empty());
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Begins with one stored account and two saved connections. "ghost" has a connection but no
// account in the store, and "acct-1" is the one the Codex client has selected, which is what
// blocks its removal.
TEST(AccountConnectionProgram, RemovalRefusesBeforeAnyChangeAndDropsConnectionsOfGoneAccounts) {
  AccountsFixture fixture;
  fixture.write_vault({vault_account("acct-1")});
  fixture.edit_settings([](json::object& settings) {
    json::array& connections = settings["connections"].as_array();
    connections.push_back(subscription_connection("acct-1", "Mine"));
    connections.push_back(subscription_connection("ghost", "Gone"));
    settings["selected"] = json::object{{"codex", "subscription-acct-1"}};
  });
  auto program = fixture.start();
  const std::string before = read_text(fixture.root / "settings.json");

  // The cases go from a malformed argument to a state that forbids removal: a bare id instead of a
  // list, an empty list, a list spoiled by one number, an unknown id, and a selected account. The
  // error is a std::string because the last one is put together from a message and the client's
  // name.
  struct Case {
    const char* args;
    std::string error;
  } refusals[] = {
      {R"(["acct-1"])", accounts::msg::kInvalidSubscriptionAccount},
      {R"([[]])", opmsg::kSelectAccountsToRemove},
      {R"([["acct-1", 5]])", accounts::msg::kInvalidSubscriptionAccount},
      {R"([["nobody"]])", opmsg::kAccountsChanged},
      {R"([["acct-1"]])", std::string(opmsg::kSwitchClientsBeforeRemoval) + "ChatGPT / Codex"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(error_of(ask(program, "removeSubscriptionAccounts", c.args)), c.error) << c.args;
  }
  // Compares the raw text, so even a rewrite with equal content in another layout would count as a
  // change.
  EXPECT_EQ(read_text(fixture.root / "settings.json"), before);

  // Already connected: the saved connection stays as the user named it.
  const json::value again = ask(program, "connectSubscriptionAccount", R"(["acct-1"])");
  EXPECT_EQ(error_of(again), "") << core::write_json(again);
  const json::value after_connect = fixture.settings();
  const json::array& saved = after_connect.at("connections").as_array();
  // Counts instead of calling holds, which could not tell one connection from a duplicate.
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(),
                          [](const json::value& c) { return core::json_str(c, "id") == "subscription-acct-1"; }),
            1);
  EXPECT_EQ(error_of(ask(program, "connectSubscriptionAccount", R"([{"id":"acct-1"}])")),
            accounts::msg::kInvalidSubscriptionAccount);

  // "ghost" is missing from the store just as "nobody" is, but it still has a saved connection to
  // drop, so this removal succeeds where the other was refused.
  const json::value dropped = ask(program, "removeSubscriptionAccounts", R"([["ghost"]])");
  EXPECT_FALSE(holds(connection_ids(result_of(dropped)), "subscription-ghost")) << core::write_json(dropped);
  const json::value settings = fixture.settings();
  // Both fields are null here: the store has no account to take a key from, and no sign-in has run
  // in this program. The test above shows both as strings for a signed-in account.
  EXPECT_EQ(core::write_json(core::value_or_null(core::member(settings, "removedSubscriptionAccounts"))),
            R"([{"accountKey":null,"flowId":null,"id":"ghost"}])");
  EXPECT_TRUE(holds(connection_ids(settings), "subscription-acct-1"));
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Prepares its own folder instead of using AccountsFixture, because it needs a connection whose
// model requests reach the fake service through a running gateway.
TEST(AccountConnectionProgram, ConnectingTriesACoolingAccountAgainAtOnce) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, upstream.url("/v1"), "sk-unused-0123456789"), "");
  auto settings = core::parse_json(read_text(root / "settings.json")).value();
  // Ties the prepared connection to the account, so that a refusal of its request is charged to
  // "acct-1".
  settings.as_object()["connections"].as_array()[0].as_object()["subscriptionAccountId"] = "acct-1";
  write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  accounts::Vault vault = accounts::new_vault();
  vault.accounts = {vault_account("acct-1")};
  write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
  // Retry-After counts seconds, so this asks for a pause of ten minutes. The cooldown cannot run
  // out during the test, and its end must come from connecting the account.
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::json(429, R"({"error":{"message":"slow down"}})").header("Retry-After", "600"));
  test::RunningProgram program(QV_PROGRAM_PATH,
                               {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", upstream.url("/")});

  const std::uint16_t gateway = test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  traces::test::dash_send(gateway, "POST", "/v1/responses", {{"content-type", "application/json"}},
                          R"({"model":"gpt-5","input":"hello"})");
  // Asks the program anew on each call. An account is cooling as long as its row has a
  // cooldownUntil member, whatever the value. A missing row also gives false, so the check for
  // true comes first and proves that the account is listed.
  auto cooling = [&] {
    const json::value view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
    for (const json::value& row : view.at("accounts").as_array()) {
      if (core::json_str(row, "id") == "acct-1") return core::member(row, "cooldownUntil") != nullptr;
    }
    return false;
  };
  ASSERT_TRUE(cooling()) << "the refused request cools the account down";
  const json::value connected = ask(program, "connectSubscriptionAccount", R"(["acct-1"])");
  EXPECT_EQ(error_of(connected), "") << core::write_json(connected);
  EXPECT_FALSE(cooling());
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A rename must reach two files, the account store and the saved connection's displayName. The
// refusals afterwards must leave the settings as the successful rename wrote them.
TEST(AccountConnectionProgram, RenameWritesTheStoreThenTheConnection) {
  AccountsFixture fixture;
  fixture.write_vault({vault_account("acct-1")});
  fixture.edit_settings([](json::object& settings) {
    settings["connections"].as_array().push_back(subscription_connection("acct-1", "Mine"));
  });
  auto program = fixture.start();

  // Each of these characters takes three bytes in UTF-8, so the label has 80 characters but 240
  // bytes. Accepting it shows that the limit counts characters.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "账";
  // The label is sent with two spaces before it and one after. They are trimmed before the length
  // is checked, or 83 characters would be refused.
  const json::value renamed =
      ask(program, "renameSubscriptionAccount", R"([{"accountId":"acct-1","label":"  )" + eighty + R"( "}])");
  EXPECT_EQ(error_of(renamed), "") << core::write_json(renamed);
  const auto vault = accounts::parse_vault(read_text(fixture.root / "subscription-accounts.json"));
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(vault->accounts.at(0).label, eighty);
  // The document needs a name of its own: the loop walks an array inside it, and a temporary could
  // be gone before the first round.
  const json::value renamed_settings = fixture.settings();
  for (const json::value& connection : renamed_settings.at("connections").as_array()) {
    if (core::json_str(connection, "id") == "subscription-acct-1") {
      EXPECT_EQ(core::json_str(connection, "displayName"), eighty);
    }
  }

  const std::string settings_before = read_text(fixture.root / "settings.json");
  // The first label is 81 characters, one over the limit. The "\n" stands in a raw string, so it
  // reaches the program as a JSON escape and becomes a line break inside the label. Official ids
  // are refused with or without a suffix, and for the unknown ones the "claude-subscription-"
  // prefix decides which message comes back.
  struct Case {
    std::string args;
    const char* error;
  } refusals[] = {
      {R"([{"accountId":"acct-1","label":")" + eighty + R"(账"}])", opmsg::kInvalidAccountLabel},
      {R"([{"accountId":"acct-1","label":"   "}])", opmsg::kInvalidAccountLabel},
      {R"([{"accountId":"acct-1"}])", opmsg::kInvalidAccountLabel},
      {R"([{"accountId":"acct-1","label":"工作\n账号"}])", opmsg::kInvalidAccountLabel},
      {R"([{"accountId":"official-chatgpt","label":"Mine"}])", opmsg::kOfficialLabelFromLogin},
      {R"([{"accountId":"official-chatgpt-s1","label":"Mine"}])", opmsg::kOfficialLabelFromLogin},
      {R"([{"accountId":"acct-none","label":"Mine"}])", accounts::msg::kAccountMissing},
      {R"([{"accountId":"claude-subscription-none","label":"Mine"}])", accounts::msg::kClaudeMissing},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(error_of(ask(program, "renameSubscriptionAccount", c.args)), c.error) << c.args;
  }
  EXPECT_EQ(read_text(fixture.root / "settings.json"), settings_before);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Signing out an imported account takes its record out of the settings and leaves the account
// store alone. The second half changes the settings behind the running program, which must then
// refuse to save over them.
TEST(AccountConnectionProgram, ImportedAccountSignOutDropsOnlyItsRecordAndRefusesAfterAHandEdit) {
  AccountsFixture fixture;
  fixture.write_vault({vault_account("acct-1")});
  // The two records differ in kind and id prefix, so the list left after the first sign-out shows
  // which one was dropped.
  const json::object official{{"id", "official-chatgpt-import-a"}, {"kind", "official"}, {"label", "A"},
                              {"identity", std::string(64, 'a')}, {"path", "/nowhere/auth.json"},
                              {"agent", "auth-file"}};
  const json::object api{{"id", "chatgpt-api-import-b"}, {"kind", "api"}, {"label", "B"},
                         {"identity", std::string(64, 'b')}, {"path", "/nowhere/auth.json"}, {"agent", "auth-file"}};
  fixture.edit_settings([&](json::object& settings) {
    settings["importedSubscriptionAccounts"] = json::array{official, api};
  });
  // Kept from before the start, so the later comparison covers the program's start-up as well as
  // the sign-out.
  const std::string store = read_text(fixture.root / "subscription-accounts.json");
  auto program = fixture.start();

  const json::value unlinked = ask(program, "signOutSubscriptionAccount", R"(["official-chatgpt-import-a"])");
  EXPECT_EQ(core::write_json(result_of(unlinked)), R"({"revoked":false,"unlinked":true})") << core::write_json(unlinked);
  EXPECT_EQ(core::write_json(fixture.settings().at("importedSubscriptionAccounts")),
            core::write_json(json::array{api}));
  EXPECT_EQ(read_text(fixture.root / "subscription-accounts.json"), store);

  // The program has already read and saved this file, so the text on disk no longer matches what
  // it knows.
  fixture.edit_settings([](json::object& settings) { settings["theme"] = "night-by-hand"; });
  const std::string edited = read_text(fixture.root / "settings.json");
  EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", R"(["chatgpt-api-import-b"])")),
            core::msg::kSettingsDocumentChanged);
  // The hand edit survives byte for byte, and with it the record of the account whose sign-out was
  // refused.
  EXPECT_EQ(read_text(fixture.root / "settings.json"), edited);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
