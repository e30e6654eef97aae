/*
 * Builds the run's subscription state from the data folder and the command line.
 * load_subscription_stores reads the vault first, because everything later depends on knowing
 * whether a test endpoint applies, and then settles that endpoint and derives one set of upstream
 * addresses from it. Those addresses, the client settings and the parsed records are then copied
 * into the part of each account kind, with the routing policies last. The first failure returns
 * its message and drops the half-filled object, so a caller gets either a complete state or none.
 */
#include "accounts/subscription_stores.hpp"

#include <chrono>

#include <boost/url/parse.hpp>

#include "accounts/messages.hpp"
#include "accounts/routing_policy.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/url_helper.hpp"
#include "platform/text.hpp"

namespace qv::accounts {

namespace {

using namespace std::chrono_literals;

// The account stores are small documents; a larger file is not one of ours.
constexpr std::uint64_t kStoreReadCap = core::kCap64MiB;

// Names relative to the data folder; kGrokStore lies inside kGrokFolder, and kClaudeHomes is a
// folder beside its store file. An absent file counts as an empty store, so changing a name here
// would make existing accounts vanish without an error.
constexpr std::string_view kGrokFolder = "grok-accounts";
constexpr std::string_view kGrokStore = "accounts.json";
constexpr std::string_view kCopilotStore = "copilot-accounts.json";
constexpr std::string_view kClaudeStore = "claude-subscription-accounts.json";
constexpr std::string_view kClaudeHomes = "claude-subscription-homes";
constexpr std::string_view kCursorStore = "cursor-accounts.json";
constexpr std::string_view kOfficialStore = "official-chatgpt-accounts.json";

// Redirects stay off so that a request carrying a token is not passed on to an address named by
// the answer. Proxies are bypassed only with the test endpoint, whose loopback address must be
// reached directly.
net::HttpClientOptions client_options(std::chrono::milliseconds total, bool test_endpoint) {
  net::HttpClientOptions options;
  options.total_timeout = total;
  options.follow_redirects = false;
  options.bypass_proxies = test_endpoint;
  return options;
}

// A store's records, or none for an absent file; a damaged file gives `damaged`.
template <typename Records, typename Parse>
std::expected<Records, std::string> read_store(const fs::path& path, Parse parse, const char* damaged) {
  // Two layers to unpack: the outer result fails when the file cannot be read, and its text is
  // passed on unchanged; the inner optional is empty when there is no file.
  auto content = core::read_regular_file(path, kStoreReadCap);
  if (!content) return std::unexpected(content.error());
  if (!*content) return Records{};
  auto records = parse(**content);
  if (!records) return std::unexpected(std::string(damaged));
  return std::move(*records);
}

}  // namespace

// Both initialisers fill UpstreamBases by position, and nearly all its fields are strings of the
// same type. A field added or moved in the struct must be moved in both lists, or addresses end up
// with the wrong service without a compile error.
UpstreamBases upstream_bases(const std::optional<std::string>& endpoint) {
  if (!endpoint) {
    return UpstreamBases{"https://auth.openai.com",
                         "https://api.openai.com/v1",
                         "https://cli-chat-proxy.grok.com/v1",
                         "https://api.github.com",
                         "https://github.com",
                         "https://api.githubcopilot.com",
                         "https://api.anthropic.com/v1",
                         "https://console.anthropic.com/v1/oauth/token",
                         "https://api2.cursor.sh",
                         "https://chatgpt.com/backend-api/wham/usage"};
  }
  const std::string& e = *endpoint;
  return UpstreamBases{e,           e + "/v1", e + "/grok/v1", e, e, e + "/v1", e + "/v1", e + "/claude/oauth/token",
                       e,           e + "/backend-api/wham/usage"};
}

std::expected<std::optional<std::string>, std::string> subscription_test_endpoint(const core::CommandLine& cl,
                                                                                  bool isolated) {
  const auto value = cl.arg_value("--subscription-test-endpoint");
  // No switch is a success holding an empty optional, which upstream_bases answers with the public
  // addresses; only a rejected value is an error.
  if (!value) return std::optional<std::string>{};
  auto url = core::parse_uri_strict(*value);
  if (!url) return std::unexpected(url.error().message());
  // Only a plain IPv4 loopback service of a verification run: nothing that could
  // send the accounts' credentials to another machine or through a proxy.
  const bool path_is_root = url->encoded_path().empty() || url->encoded_path() == "/";
  const bool allowed = isolated && (cl.has("--rpc") || cl.has("--smoke")) &&
                       url->scheme_id() == boost::urls::scheme::http && url->encoded_host() == "127.0.0.1" &&
                       path_is_root && !url->has_userinfo() && !url->has_query() && !url->has_fragment();
  if (!allowed) return std::unexpected(std::string(msg::kTestEndpointRefused));
  std::string endpoint = "http://127.0.0.1";
  if (url->has_port() && !url->port().empty() && url->port_number() != 80) {
    endpoint += ":" + std::to_string(url->port_number());
  }
  return std::optional<std::string>(std::move(endpoint));
}

std::expected<std::shared_ptr<SubscriptionStores>, std::string> load_subscription_stores(
    const fs::path& data_root, bool isolated, const core::CommandLine& cl) {
  // The guarded fields are filled below without taking their locks, since no other code holds this
  // object until it is returned.
  auto stores = std::make_shared<SubscriptionStores>();
  stores->isolated = isolated;
  stores->data_root = data_root;

  stores->vault_path = data_root / kVaultFileName;
  {
    auto content = core::read_regular_file(stores->vault_path, kStoreReadCap);
    if (!content) return std::unexpected(content.error());
    // A missing vault starts as a new one in memory only; nothing is written here.
    if (!*content) {
      stores->vault = new_vault();
    } else {
      auto vault = parse_vault(**content);
      if (!vault) return std::unexpected(std::string(msg::kVaultDamaged));
      stores->vault = std::move(*vault);
    }
  }

  // Must come before the parts below, which copy their addresses and proxy setting from its
  // result. A refused endpoint ends the load, so a run never falls back to the public services by
  // mistake.
  auto endpoint = subscription_test_endpoint(cl, isolated);
  if (!endpoint) return std::unexpected(endpoint.error());
  const bool test_endpoint = endpoint->has_value();
  stores->test_endpoint = test_endpoint;
  const UpstreamBases bases = upstream_bases(*endpoint);
  stores->auth_base = bases.auth;
  stores->api_base = bases.api;

  GrokPart& grok = stores->grok;
  grok.folder = data_root / kGrokFolder;
  auto registrations = read_store<std::vector<Registration>>(grok.folder / kGrokStore, parse_grok_registrations,
                                                             msg::kGrokStoreDamaged);
  if (!registrations) return std::unexpected(registrations.error());
  // One invalid id rejects the whole store; skipping the record would hide it from the user.
  for (const auto& registration : *registrations) {
    if (!is_valid_grok_id(registration.id)) return std::unexpected(std::string(msg::kGrokIdInvalid));
  }
  grok.registrations = std::move(*registrations);
  // Unlike the Claude switch further down, which is ignored without a test endpoint, this one ends
  // the load when there is no test endpoint or the path is relative.
  if (auto command = cl.arg_value("--subscription-test-grok-cli")) {
    if (!test_endpoint || !fs::path(*command).is_absolute()) {
      return std::unexpected(std::string(msg::kGrokTestCliRefused));
    }
    grok.test_command = fs::path(*command);
  }
  grok.base = bases.grok;

  CopilotPart& copilot = stores->copilot;
  copilot.data_root = data_root;
  auto copilot_accounts = read_store<std::vector<CopilotAccount>>(data_root / kCopilotStore, parse_copilot_accounts,
                                                                  msg::kCopilotStoreDamaged);
  if (!copilot_accounts) return std::unexpected(copilot_accounts.error());
  copilot.accounts = std::move(*copilot_accounts);
  // The 25 seconds are the total time for a request; Cursor's client below gets 30.
  copilot.http = client_options(25s, test_endpoint);
  copilot.github_api_base = bases.github_api;
  copilot.github_web_base = bases.github_web;
  copilot.copilot_api_base = bases.copilot_api;
  copilot.test_endpoint = test_endpoint;

  ClaudePart& claude = stores->claude;
  claude.homes = data_root / kClaudeHomes;
  auto claude_accounts = read_store<std::vector<ClaudeAccount>>(data_root / kClaudeStore, parse_claude_accounts,
                                                                msg::kClaudeStoreDamaged);
  if (!claude_accounts) return std::unexpected(claude_accounts.error());
  for (const auto& account : *claude_accounts) {
    // The directory names a home folder inside the homes folder: never a path.
    if (!is_valid_claude_directory(account.directory)) {
      return std::unexpected(std::string(msg::kClaudeDirectoryInvalid));
    }
  }
  claude.accounts = std::move(*claude_accounts);
  // The replacement command is taken only together with the test endpoint, so an ordinary run
  // ignores the switch.
  if (test_endpoint) {
    if (auto command = cl.arg_value("--claude-subscription-test-cli")) claude.test_command = fs::path(*command);
  }
  claude.http = client_options(25s, test_endpoint);
  claude.anthropic_api_base = bases.anthropic_api;
  claude.token_endpoint = bases.claude_token_endpoint;
  claude.test_endpoint = test_endpoint;
  claude.isolated = isolated;

  CursorPart& cursor = stores->cursor;
  cursor.store_path = data_root / kCursorStore;
  auto cursor_accounts =
      read_store<std::vector<CursorAccount>>(cursor.store_path, parse_cursor_accounts, msg::kCursorStoreDamaged);
  if (!cursor_accounts) return std::unexpected(cursor_accounts.error());
  cursor.accounts = std::move(*cursor_accounts);
  cursor.http = client_options(30s, test_endpoint);
  cursor.api_base = bases.cursor_api;
  cursor.test_endpoint = test_endpoint;

  OfficialPart& official = stores->official;
  official.home = core::codex_home(data_root, isolated);
  official.store_path = data_root / kOfficialStore;
  official.data_root = data_root;
  {
    // Not read through read_store, because the file's exact text is kept beside the parsed
    // entries. An absent file leaves `content` empty, which differs from a file that is present
    // but lists no entries.
    auto content = core::read_regular_file(official.store_path, kStoreReadCap);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      auto entries = parse_official_entries(**content);
      if (!entries) return std::unexpected(std::string(msg::kOfficialStoreDamaged));
      official.entries = std::move(*entries);
      // Moved only after parsing has succeeded, as the move gives the text away.
      official.content = std::move(**content);
    }
  }
  official.usage_url = bases.official_usage;
  official.test_endpoint = test_endpoint;
  official.isolated = isolated;

  stores->routing_path = data_root / kRoutingFileName;
  {
    auto content = core::read_regular_file(stores->routing_path, kStoreReadCap);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      auto policies = parse_routing_policies(**content);
      if (!policies) return std::unexpected(std::string(msg::kRoutingStoreDamaged));
      // `routing` already points to a RoutingShared made by the member's initialiser, so only its
      // policies are replaced; without a file they keep their defaults.
      stores->routing->policies = std::move(*policies);
      // The text the policies came from, kept as the baseline; it stays empty when the file is
      // absent.
      stores->routing_baseline = std::move(**content);
    }
  }

  // These settings serve request_token_endpoint, which builds its client from them for each
  // request.
  stores->http = client_options(25s, test_endpoint);
  return stores;
}

}  // namespace qv::accounts
