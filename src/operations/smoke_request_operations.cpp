/*
 * Puts real HTTP requests on their way for a verification run and disturbs the Codex configuration
 * under a running gateway. The two sending operations check their arguments, build a request and
 * hand it to post, whose Answer they turn into JSON; one passes an error status on as data, the
 * other makes it a failure. The arms share one copy of the command line, which decides what is
 * allowed and what is reported. The core lock is held briefly to learn the gateway's address and
 * never while a request is under way, but for the whole of the configuration edit.
 */
#include "operations/smoke_request_operations.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "clients/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/running_gateway.hpp"
#include "core/state_snapshot.hpp"
#include "core/url_helper.hpp"
#include "net/blocking_pool.hpp"
#include "net/http_client.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

constexpr std::string_view kSmokeInput = "isolated native WebKit smoke";
constexpr std::string_view kHeldInput = "isolated native held smoke";
constexpr std::string_view kPerformanceThread = "isolated-performance-session";
// A name under the top-level domain reserved for invalid names: it never resolves.
constexpr std::string_view kUnreachableBaseUrl = "https://codex-conflict.qel-vask.invalid/v1";
// The total time for a client run started by client_request; smoke_request sets no limit of its
// own.
constexpr auto kClientRunLimit = std::chrono::seconds(60);
// 64 MiB, that is 67,108,864 bytes, given to read_whole_body as the limit for both kinds of
// request.
constexpr std::size_t kAnswerCap = 64 * 1024 * 1024;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Falls back to the name of the error's kind, so that an error without detail does not end as a
// blank message.
std::string http_error_text(const net::HttpError& error) {
  return error.detail.empty() ? std::string(net::http_error_kind_name(error.kind)) : error.detail;
}

// Scheme and host of a test service address, exactly as written; the parser's text when it is no URL.
struct ServiceAddress {
  std::string scheme;
  std::string host;
};
// A port or path is parsed but dropped, so the callers judge scheme and host alone. Both parts are
// copied into strings, since the parsed address ends with this function.
std::expected<ServiceAddress, std::string> service_address(std::string_view text) {
  auto parsed = core::parse_uri_strict(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return ServiceAddress{std::string(parsed->scheme()), std::string(parsed->encoded_host())};
}

// A decimal unsigned 64-bit integer and nothing else.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  // Rejects signs, spaces and units before the conversion: "5000" passes, while "-5", "5s" and an
  // empty text give nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits only, overflow is what remains to be caught: 18446744073709551615 is accepted,
  // 18446744073709551616 is not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

net::Awaitable<OperationResult> smoke_context(const core::CommandLine& command_line) {
  const std::optional<std::string> upstream = command_line.arg_value("--smoke-upstream");
  // A run without an upstream is valid and reported as null; one that is given must be plain HTTP
  // to this machine, or the whole call fails.
  if (upstream) {
    auto address = service_address(*upstream);
    if (!address) co_return fail(address.error());
    if (address->scheme != "http" || (address->host != "127.0.0.1" && address->host != "localhost")) {
      co_return fail(msg::kSmokeLocalOnly);
    }
  }
  const std::optional<std::string> duration = command_line.arg_value("--smoke-duration-ms");
  // A malformed duration ends as null in the answer, just like an absent one, and does not fail
  // the call.
  const std::optional<std::uint64_t> milliseconds = duration ? decimal_u64(*duration) : std::nullopt;
  co_return json::value(json::object{
      {"upstream", upstream ? json::value(*upstream) : json::value(nullptr)},
      {"physical", command_line.has("--smoke-physical")},
      {"nativeOfficial", command_line.has("--smoke-native-official")},
      {"performanceDurationMs", milliseconds ? json::value(*milliseconds) : json::value(nullptr)}});
}

net::Awaitable<OperationResult> setup_context(const core::CommandLine& command_line) {
  co_return json::value(json::object{{"update", command_line.has("--smoke-setup-update")}});
}

// What smokeRequest sends: the path below the gateway's address and the JSON body.
struct SmokeExchange {
  std::string path;
  json::object body;
};

// Builds the body in layers: the client selects the path and the basic body, then hold and after
// it the tool flags overwrite "input". The later layer wins, so hold together with tool sends the
// tool turn.
std::expected<SmokeExchange, std::string> smoke_exchange(const json::value& options) {
  const json::object* given = options.is_object() ? &options.get_object() : nullptr;
  // Only a literal true counts. A missing key, values such as 1 or "true", and options that are no
  // object at all read as false.
  auto flag = [given](std::string_view key) {
    const json::value* value = given != nullptr ? given->if_contains(key) : nullptr;
    return value != nullptr && value->is_bool() && value->get_bool();
  };
  const json::value* client = given != nullptr ? given->if_contains("client") : nullptr;
  SmokeExchange exchange;
  // A client that is no string, null included, selects the plain request below; a string other
  // than "opencode" is refused, not ignored.
  if (client != nullptr && client->is_string()) {
    if (client->get_string() != "opencode") return std::unexpected(std::string(msg::kInvalidTestClient));
    exchange.path = "/clients/opencode/v1/chat/completions";
    exchange.body = json::object{{"model", "gpt-4.1"},
                                 {"messages", json::array{json::object{{"role", "user"}, {"content", kSmokeInput}}}},
                                 {"stream", true}};
  } else {
    exchange.path = "/v1/responses";
    exchange.body = json::object{{"model", "vorna-model"}, {"input", kSmokeInput}, {"stream", true}};
  }
  if (flag("hold")) exchange.body["input"] = kHeldInput;
  // toolResult implies tool. With tool alone the input has one item, the user's message; with
  // toolResult it has three, and the call and its output carry the same call_id so that they
  // belong together.
  const bool tool_result = flag("toolResult");
  if (flag("tool") || tool_result) {
    json::array input{json::object{{"role", "user"}, {"content", "isolated WebKit tool turn"}}};
    if (tool_result) {
      input.push_back(json::object{{"type", "function_call"},
                                   {"call_id", "webview-tool-call"},
                                   {"name", "lookup"},
                                   {"arguments", "{}"}});
      input.push_back(json::object{{"type", "function_call_output"},
                                   {"call_id", "webview-tool-call"},
                                   {"output", "isolated read-only result"}});
    }
    exchange.body["input"] = std::move(input);
  }
  return exchange;
}

// The whole answer as text; the HTTP client's text when the exchange fails.
struct Answer {
  int status = 0;
  std::string body;
};
net::Awaitable<std::expected<Answer, std::string>> post(net::HttpRequest request, net::HttpClientOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  // A client of its own per call; it closes with the call.
  net::HttpClient client(executor, options);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(http_error_text(sent.error()));
  // The status is not judged here: the body is read for an error status too, and each caller
  // decides what the status means.
  const int status = sent->status();
  auto body = co_await net::read_whole_body(*sent, kAnswerCap);
  if (!body) co_return std::unexpected(http_error_text(body.error()));
  co_return Answer{status, std::move(*body)};
}

net::Awaitable<OperationResult> smoke_request(OwnCall& call, const core::CommandLine& command_line) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  std::string base;
  {
    // The address is copied into base, because both the lock and the snapshot end with this block.
    core::CoreLock::Hold hold = co_await call.core->lock();
    const json::value snapshot = core::build_state_snapshot(call.core->state_while_held(hold),
                                                            call.above.snapshot_inputs());
    const json::value* local = snapshot.is_object() ? snapshot.get_object().if_contains("localBaseUrl") : nullptr;
    if (local != nullptr && local->is_string()) base = std::string(local->get_string());
  }
  if (base.empty()) co_return fail(msg::kGatewayNotRunning);

  // A bare true asks for the run with a hidden window. As it is no object, smoke_exchange then
  // builds the default request.
  const bool hidden = call.first.is_bool() && call.first.get_bool();
  auto exchange = smoke_exchange(call.first);
  // Checked before the window is hidden, so a refused client name leaves the window as it was.
  if (!exchange) co_return fail(exchange.error());
  if (hidden) {
    if (auto hid = shell->hide_window(kMainWindowLabel); !hid) co_return fail(hid.error());
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = base + exchange->path;
  request.headers = {{"Content-Type", "application/json"}};
  // Both switches are needed. The header's value is a constant, so all requests of such a run
  // carry the same thread id.
  if (command_line.arg_value("--vorna-root") && command_line.has("--smoke-performance")) {
    request.headers.emplace_back("x-codex-thread-id", std::string(kPerformanceThread));
  }
  request.body = core::write_json(json::value(std::move(exchange->body)));
  net::HttpClientOptions options;
  options.bypass_proxies = true;
  // No core lock is held here: the gateway serves this like any client's request.
  auto exchange_work = post(std::move(request), options);
  auto answer = co_await std::move(exchange_work);
  if (!answer) co_return fail(answer.error());

  // Read after the answer but before the window is shown again. In the other order a hidden run
  // would report the window as visible.
  auto view = shell->window_view(kMainWindowLabel);
  if (!view) co_return fail(view.error());
  if (hidden) {
    if (auto shown = shell->show_window(kMainWindowLabel); !shown) co_return fail(shown.error());
  }
  // An error status is an answer here, not a failure: the caller gets a 500 together with its
  // body.
  co_return json::value(json::object{
      {"status", answer->status}, {"body", std::move(answer->body)}, {"visibleDuringRequest", view->visible}});
}

net::Awaitable<OperationResult> client_request(OwnCall& call, const core::CommandLine& command_line) {
  const json::value* client = call.args.size() > 0 ? &call.args[0] : nullptr;
  if (client == nullptr || !client->is_string()) co_return fail(msg::kMissingTestClient);
  const json::value* variant = call.args.size() > 1 ? &call.args[1] : nullptr;
  if (variant == nullptr || !variant->is_string()) co_return fail(msg::kMissingTestService);
  const std::string client_id(client->get_string());
  const std::string variant_id(variant->get_string());
  // Both ids are matched against fixed lists before they become part of the URL's path, so no
  // other text can reach it. For example, "codex" and "b" give /control/run/codex/b.
  if ((client_id != "codex" && client_id != "claude") || (variant_id != "a" && variant_id != "b")) {
    co_return fail(msg::kInvalidLocalClientTest);
  }
  const std::optional<std::string> upstream = command_line.arg_value("--smoke-upstream");
  if (!upstream) co_return fail(msg::kMissingLocalTestService);
  auto address = service_address(*upstream);
  if (!address) co_return fail(address.error());
  // Narrower than smoke_context, which also accepts the name localhost.
  if (address->scheme != "http" || address->host != "127.0.0.1") co_return fail(msg::kClientTestLocalOnly);

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/control/run/{}/{}", *upstream, client_id, variant_id);
  net::HttpClientOptions options;
  options.bypass_proxies = true;
  options.total_timeout = kClientRunLimit;
  auto exchange_work = post(std::move(request), options);
  auto answer = co_await std::move(exchange_work);
  if (!answer) co_return fail(answer.error());
  // Here a status from 400 up is a failure. Below that the body has to be JSON and is itself the
  // answer.
  if (answer->status >= 400) co_return fail(fmt::format(fmt::runtime(msg::kHttpStatusFailed), answer->status));
  auto parsed = core::parse_json(answer->body);
  if (!parsed) co_return fail(parsed.error());
  co_return std::move(*parsed);
}

// Rewrites the base address of the gateway's own Codex provider behind the
// gateway's back, as another program would, guarded against the bytes just read.
OperationResult edit_codex_base_url(const std::filesystem::path& path) {
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return fail(read.error());
  // When there is no text to read, the empty string serves both as the document to parse and as
  // the earlier content that the guarded replacement expects.
  const std::string before = read->value_or(std::string());
  auto document = clients::parse_codex_toml(before);
  if (!document) return fail(document.error());
  // The change is made on the parsed document in memory; if it fails, the function returns before
  // anything is written.
  auto edited = clients::set_codex_provider_field(*document, clients::kVaskProviderId, "base_url",
                                                  core::TomlValue::string(kUnreachableBaseUrl));
  if (!edited) return fail(edited.error());
  if (auto written = core::replace_file_guarded(path, before, document->print()); !written) {
    return fail(written.error());
  }
  return json::value(json::object{{"codexConflict", true}});
}

net::Awaitable<OperationResult> external_client_conflict(OwnCall& call, const core::CommandLine& command_line) {
  // Held throughout, so that no client operation writes Codex's files meanwhile.
  core::CoreLock::Hold hold = co_await call.core->lock();
  const core::Vorna& state = call.core->state_while_held(hold);
  // Asks for the isolated state and the switch together, because the edit leaves Codex's
  // configuration with an address that cannot be reached.
  if (!state.isolated || !command_line.has("--smoke")) co_return fail(msg::kSyntheticIsolatedOnly);
  const auto takeover = core::running_gateway_takeover(state);
  if (!takeover) co_return fail(msg::kIsolatedGatewayNotRunning);
  if (!takeover->codex_managed_flag || takeover->codex_official) co_return fail(msg::kSyntheticNeedsCodexGateway);
  // Formed while the lock is held and copied into the lambda, so the blocking work does not touch
  // the core state.
  const std::filesystem::path path = core::codex_config_path(state);
  // A named value before the await: GCC 12 frees a lambda temporary of a co_await expression twice.
  auto work = net::await_blocking<OperationResult>([path] { return edit_codex_base_url(path); });
  co_return co_await std::move(work);
}

}  // namespace

void add_smoke_request_arms(Registries& registries, const core::CommandLine& command_line) {
  // The handlers are coroutines that keep a reference to the command line while suspended. Each
  // lambda therefore shares ownership of one copy, and the arms do not depend on how long the
  // caller's object lives.
  auto line = std::make_shared<const core::CommandLine>(command_line);
  auto& window = registries.window;
  window.add_arm("smokeContext", [line](OwnCall&) { return smoke_context(*line); });
  window.add_arm("smokeSetupContext", [line](OwnCall&) { return setup_context(*line); });
  window.add_arm("smokeRequest", [line](OwnCall& call) { return smoke_request(call, *line); });
  window.add_arm("smokeClientRequest", [line](OwnCall& call) { return client_request(call, *line); });
  window.add_arm("smokeExternalClientConflict",
                 [line](OwnCall& call) { return external_client_conflict(call, *line); });
}

}  // namespace qv::operations
