/*
 * Turns a request's method, path and upgrade flag into a RoutedRequest by plain string matching,
 * with no I/O and no shared state. route_request first strips the prefix and asks whether the
 * remainder is a locally served path; if not, it returns at once. Otherwise it splits the prefix a
 * second time under stricter rules, then derives the endpoint, the protocols, the road path and
 * the client's name from what is left. Later steps read fields set by earlier ones, so their order
 * matters.
 */
#include "gateway/routed_request.hpp"

#include <array>

#include "core/client_routes.hpp"
#include "gateway/messages.hpp"

namespace qv::gateway {

ClientRoute split_client_route(std::string_view path) {
  for (std::string_view prefix : {"/_qel/claude/", "/claude-desktop/"}) {
    if (path.starts_with(prefix)) return {"claude", std::string(path.substr(prefix.size()))};
  }
  constexpr std::string_view kClients = "/clients/";
  if (path.starts_with(kClients)) {
    std::string_view rest = path.substr(kClients.size());
    // The id is taken as it stands, unchecked: "/clients/abc/v1/responses" gives "abc" and
    // "v1/responses". Without a second slash the path falls through to codex with its whole text
    // as the rest.
    std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  }
  // Drops every leading slash, so "//v1/responses" also yields "v1/responses"; an empty path or
  // one of slashes only yields an empty rest.
  std::size_t first = path.find_first_not_of('/');
  return {"codex", first == std::string_view::npos ? std::string() : std::string(path.substr(first))};
}

// Expects the prefix already removed and the leading "/" in place. Fixed paths are compared whole,
// so a query string left on the path would prevent a match.
bool is_local_route(std::string_view method, std::string_view local_path, bool has_upgrade) {
  if (method == "GET") {
    if (local_path == "/models" || local_path == "/v1/models" || local_path == "/v1beta/models") return true;
    // A GET on a Responses path counts as local only with an upgrade; a plain GET there is passed
    // through.
    return has_upgrade && (local_path == "/responses" || local_path == "/v1/responses" ||
                           local_path == "/backend-api/codex/responses");
  }
  if (method != "POST") return false;
  static constexpr std::array<std::string_view, 14> kPostPaths{
      "/responses",
      "/v1/responses",
      "/responses/compact",
      "/v1/responses/compact",
      "/backend-api/codex/responses",
      "/backend-api/codex/responses/compact",
      "/messages",
      "/v1/messages",
      "/anthropic/v1/messages",
      "/messages/count_tokens",
      "/v1/messages/count_tokens",
      "/anthropic/v1/messages/count_tokens",
      "/chat/completions",
      "/v1/chat/completions",
  };
  for (std::string_view known : kPostPaths) {
    if (local_path == known) return true;
  }
  // The model name sits in the middle of these paths, so only the start and the action at the end
  // can be tested.
  if (local_path.starts_with("/v1beta/models/") || local_path.starts_with("/v1/models/")) {
    return local_path.ends_with(":generateContent") || local_path.ends_with(":streamGenerateContent") ||
           local_path.ends_with(":countTokens");
  }
  return false;
}

namespace {

// "/" followed by `rest`. (Built by appending: g++ 12 warns falsely on "/" + std::string(...).)
std::string rooted(std::string_view rest) {
  std::string out("/");
  out += rest;
  return out;
}

// A Messages call or token count under "/_qel/claude/" is Claude Code's own
// default request: it is served as if the prefix were not there.
bool is_claude_default_call(std::string_view rest) {
  // The rest has lost its leading slash, so a bare "messages" does not end with "/messages" and
  // needs its own test.
  return rest.ends_with("/messages") || rest.ends_with("/messages/count_tokens") || rest == "messages";
}

// The entry prefix of a path: its id and the local path, or the path unchanged.
void split_entry(RoutedRequest& route, std::string_view path) {
  constexpr std::string_view kClaude = "/_qel/claude/";
  constexpr std::string_view kClients = "/clients/";
  if (path.starts_with(kClaude) && !is_claude_default_call(path.substr(kClaude.size()))) {
    route.entry_id = "claude";
    route.local_path = rooted(path.substr(kClaude.size()));
    return;
  }
  if (path.starts_with(kClaude)) {
    // entry_id stays empty here: "/_qel/claude/v1/messages" becomes "/v1/messages" and is later
    // named "claude-cli", while "/_qel/claude/v1/responses" takes the branch above and keeps the
    // entry id "claude".
    route.local_path = rooted(path.substr(kClaude.size()));
    return;
  }
  if (path.starts_with(kClients)) {
    std::string_view rest = path.substr(kClients.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      route.entry_refusal = msg::kInvalidClientEntry;
      return;
    }
    std::string_view id = rest.substr(0, slash);
    // The id is checked only after the request was found to be local, so a bad id gets a refusal
    // instead of being passed through.
    if (!core::is_valid_client_id(id)) {
      route.entry_refusal = msg::kInvalidClientId;
      return;
    }
    route.entry_id = std::string(id);
    route.local_path = rooted(rest.substr(slash + 1));
    return;
  }
  route.local_path = std::string(path);
}

}  // namespace

RoutedRequest route_request(std::string_view method, std::string_view path, bool has_upgrade) {
  RoutedRequest route;
  ClientRoute prefix = split_client_route(path);
  // This split also removes "/claude-desktop/", which split_entry leaves in local_path, so desktop
  // paths match the same table as the others.
  route.local = is_local_route(method, rooted(prefix.rest), has_upgrade);
  if (!route.local) return route;

  split_entry(route, path);
  // A refused entry returns before local_path is set; the fields below keep their defaults.
  if (!route.entry_refusal.empty()) {
    route.client_entry = true;
    return route;
  }
  const std::string& local = route.local_path;
  const bool model_list = local == "/v1beta/models";
  const bool token_count = local.ends_with("/messages/count_tokens") || local.ends_with(":countTokens");
  const bool chat = local.ends_with("/chat/completions");
  const bool gemini = local.find("/models/") != std::string::npos &&
                      (local.ends_with(":generateContent") || local.ends_with(":streamGenerateContent"));
  route.endpoint = token_count ? Endpoint::token_count : model_list ? Endpoint::gemini_model_list
                                                                    : Endpoint::model_request;
  route.client_entry = !route.entry_id.empty() || model_list || token_count || chat || gemini;
  route.desktop_entry = local.starts_with("/claude-desktop/");

  if (chat) {
    route.client_protocol = Protocol::chat_completions;
  } else if (gemini) {
    route.client_protocol = Protocol::gemini;
    route.stream = local.ends_with(":streamGenerateContent");
    // The 8 is the length of "/models/": "/v1beta/models/gemini-pro:streamGenerateContent" gives
    // the model "gemini-pro", cut at the colon, and stream is true.
    std::string_view rest = std::string_view(local).substr(local.find("/models/") + 8);
    route.gemini_model = std::string(rest.substr(0, rest.find(':')));
  } else if (local.ends_with("/messages")) {
    route.client_protocol = Protocol::anthropic_messages;
  }

  // Chat and Gemini calls continue as "/v1/responses", even under "/claude-desktop/", so the test
  // below sees the rewritten path and gives them the Responses protocol.
  route.road_path = model_list ? std::string("/v1/models") : (chat || gemini) ? std::string("/v1/responses") : local;
  const bool messages_road = route.road_path.ends_with("/messages") || route.road_path.starts_with("/claude-desktop/");
  route.road_protocol = messages_road ? Protocol::anthropic_messages : Protocol::responses;
  // Without a client entry the road's protocol replaces the one read from the path; an entry keeps
  // its own, so a chat client stays chat_completions on a Responses road.
  if (!route.client_entry) route.client_protocol = route.road_protocol;

  if (route.client_entry) {
    route.client_id = route.entry_id.empty() ? std::string("api-client") : route.entry_id;
  } else {
    // claude_route() reads road_protocol, which must therefore be set before this.
    route.client_id = route.claude_route() ? "claude-cli" : "codex-cli";
  }
  route.upstream_protocol = route.road_protocol;
  return route;
}

}  // namespace qv::gateway
