#pragma once

// The subscription state of the whole run: every account store of the data
// folder as read at start, the upstream base addresses of each account kind (or,
// in isolated verification, one local test endpoint), the settings of the HTTP
// clients that talk to those services, the routing policies and the routing state.
//
// Loading only reads: no file is created, changed or removed, not even when a
// store is missing or damaged. The first damaged store ends the load with a
// message that names it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/oauth_flow.hpp"
#include "accounts/platform_records.hpp"
#include "accounts/platform_signins.hpp"
#include "accounts/quota_readers.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/vault.hpp"
#include "core/command_line.hpp"
#include "core/core_lock.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {

namespace fs = std::filesystem;

// A lock that coroutines await without holding a thread: the three store locks
// that stay held across a token refresh use it, so that concurrent requests for
// accounts of one kind wait for the refresh and then reuse its token.
using AsyncLock = core::CoreLock;

// The upstream addresses of every account kind; see upstream_bases().
struct UpstreamBases {
  std::string auth;                  // the OpenAI authorization server
  std::string api;                   // the OpenAI API, ending in "/v1"
  std::string grok;                  // the Grok command-line chat proxy
  std::string github_api;
  std::string github_web;
  std::string copilot_api;
  std::string anthropic_api;
  std::string claude_token_endpoint;
  std::string cursor_api;
  std::string official_usage;
};

struct GrokPart {
  fs::path folder;  // data folder + grok-accounts
  std::string base;
  std::optional<fs::path> test_command;
  std::mutex mutex;
  std::vector<Registration> registrations;  // guarded by mutex
  AsyncLock refresh_lock;                   // held across a login renewal
  // Grok Build's version, read once per run by the first header request.
  AsyncLock version_lock;                   // held across the version run
  std::optional<std::string> version;       // guarded by version_lock
};

struct CopilotPart {
  fs::path data_root;
  AsyncLock lock;  // held across a token exchange
  std::vector<CopilotAccount> accounts;  // guarded by lock
  net::HttpClientOptions http;
  std::string github_api_base;
  std::string github_web_base;
  std::string copilot_api_base;
  bool test_endpoint = false;
};

struct ClaudePart {
  fs::path homes;  // data folder + claude-subscription-homes
  std::optional<fs::path> test_command;
  // The accounts lock: held across a token refresh, and taken before the
  // sign-in's flow lock by whoever takes both.
  AsyncLock lock;
  std::vector<ClaudeAccount> accounts;  // guarded by lock
  net::HttpClientOptions http;
  std::string anthropic_api_base;
  std::string token_endpoint;
  bool test_endpoint = false;
  // An isolated run never uses the user's own Claude Code, nor hands it the user's proxies.
  bool isolated = false;
};

struct CursorPart {
  fs::path store_path;
  std::mutex mutex;
  std::vector<CursorAccount> accounts;  // guarded by mutex
  net::HttpClientOptions http;
  std::string api_base;
  bool test_endpoint = false;
};

struct OfficialPart {
  fs::path home;  // the official client's home folder
  fs::path store_path;
  fs::path data_root;
  std::mutex mutex;
  std::vector<OfficialEntry> entries;   // guarded by mutex
  std::optional<std::string> content;   // guarded by mutex; the file as read, none when absent
  AsyncLock refresh_lock;  // held across every run of the official client
  std::string usage_url;
  bool test_endpoint = false;
  bool isolated = false;
};

struct SubscriptionStores;

// The catalogue request of one account, given the account folder (the folder of
// the account store file) and the account's gateway connection: a JSON array of
// objects with at least the string `id`, or the message. It belongs to the client
// integration above this folder, which hands it in at start-up.
using SubscriptionCatalogFetch = std::function<net::Awaitable<std::expected<boost::json::value, std::string>>(
    SubscriptionStores&, fs::path account_folder, core::Provider connection)>;

struct SubscriptionStores {
  fs::path vault_path;
  AsyncLock vault_lock;  // held across a token refresh
  Vault vault;          // guarded by vault_lock
  std::optional<LoginFlow> login_flow;  // guarded by vault_lock
  // Serialises sign-in starts and cancels, so that overlapping ones never leave
  // two live flows.
  AsyncLock signin_control_lock;
  std::string auth_base;
  std::string api_base;
  net::HttpClientOptions http;  // the ChatGPT OAuth accounts' client
  std::mutex login_platform_mutex;
  std::string login_platform = "chatgpt";  // guarded by login_platform_mutex

  GrokPart grok;
  CopilotPart copilot;
  ClaudePart claude;
  CursorPart cursor;
  OfficialPart official;

  fs::path routing_path;
  std::mutex routing_baseline_mutex;
  std::optional<std::string> routing_baseline;  // guarded by routing_baseline_mutex
  std::shared_ptr<RoutingShared> routing = std::make_shared<RoutingShared>();

  bool test_endpoint = false;
  bool isolated = false;
  fs::path data_root;

  // The platform sign-ins' routines; the program replaces the default (every
  // platform unavailable) at start-up.
  std::shared_ptr<PlatformSignins> signins = std::make_shared<PlatformSignins>();
  // The quota readers of the platforms whose usage interfaces live above this
  // folder; the program registers them at start-up.
  std::shared_ptr<QuotaReaders> quota_readers = std::make_shared<QuotaReaders>();
  // Empty until the client integration provides it: subscription model lists
  // are then not available.
  SubscriptionCatalogFetch fetch_subscription_model_catalog;
};

// The addresses without a test endpoint, or all of them on `endpoint` (written
// without its trailing "/").
UpstreamBases upstream_bases(const std::optional<std::string>& endpoint);

// The verification test endpoint the command line asks for: none without the
// switch (or without its value), the endpoint text when every condition holds,
// else the refusal (or the URL parser's own text for a value that is no URL).
std::expected<std::optional<std::string>, std::string> subscription_test_endpoint(const core::CommandLine& command_line,
                                                                                  bool isolated);

// Reads the seven files of the data folder in their fixed order.
std::expected<std::shared_ptr<SubscriptionStores>, std::string> load_subscription_stores(
    const fs::path& data_root, bool isolated, const core::CommandLine& command_line);

}  // namespace qv::accounts
