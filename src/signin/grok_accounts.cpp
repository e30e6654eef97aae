/*
 * Reads stored Grok logins, hands out their keys and has the Grok command renew them. A coroutine
 * enters through refresh_grok_login, which takes the refresh lock, checks the registration and
 * runs renew_grok_login on the blocking pool. That reads the account's login and, when the expiry
 * is near, works on a copy: the child process changes the copy, and the result replaces the
 * account's file after its checks. grok_client_headers follows a similar path under a lock of its
 * own, running the command once for its version and keeping the answer in the Grok part.
 */
#include "signin/grok_accounts.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <boost/json/string.hpp>

#include "accounts/messages.hpp"
#include "core/cli_auth_folders.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/utf8.hpp"
#include "net/blocking_pool.hpp"
#include "platform/environment.hpp"
#include "platform/system_name.hpp"
#include "signin/messages.hpp"
#include "traces/digests.hpp"

namespace qv::signin {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Lies directly in the Grok folder, beside the account homes.
constexpr std::string_view kStoreName = "accounts.json";
constexpr std::string_view kExecutableName = "grok";
constexpr std::string_view kTestLimitVariable = "QEL_VASK_CLI_TEST_TIMEOUT_MS";
constexpr std::size_t kVersionOutputCap = 65'536;
// Exclusive: a run of 29 bytes can still be a version, one of 30 cannot.
constexpr std::size_t kVersionRunCap = 30;
constexpr std::size_t kReadChunk = 4096;

// Variables through which Grok Build would take its login from somewhere else
// than the home it is given.
constexpr std::string_view kRemovedVariables[] = {"GROK_AUTH_PROVIDER_COMMAND", "GROK_AUTH_EXPIRED"};
// Environment names are case-sensitive on this platform, so both spellings have to go.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy"};

using Text = std::expected<std::string, std::string>;

// The unexpected value converts to whichever expected type the calling function returns.
std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// Follows symbolic links. A missing or unreadable path gives false instead of an exception.
bool is_regular_file_followed(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The login document's bytes; none when the file is absent.
std::expected<std::optional<std::string>, std::string> read_login_bytes(const fs::path& file) {
  // The outer error means the read failed; an empty inner optional means there is no file. Callers
  // have to test both.
  auto bytes = core::read_regular_file(file, core::kGuardedTargetCap);
  if (!bytes) {
    if (bytes.error() == core::msg::kFileTooLarge) return fail(msg::kGrokLoginTooLarge);
    return std::unexpected(bytes.error());
  }
  // The reader works with a cap of its own, so the login limit is tested separately; exactly
  // 1,048,576 bytes still passes.
  if (*bytes && (*bytes)->size() > kGrokLoginCap) return fail(msg::kGrokLoginTooLarge);
  return bytes;
}

// Whole Unix seconds of the entry's "expires_at".
std::expected<std::int64_t, std::string> expiry_of(const json::object& entry) {
  // A login without a readable expiry is an error and never counts as one that does not expire.
  const auto text = core::as_string(entry.if_contains("expires_at"));
  if (!text) return fail(msg::kGrokExpiryInvalid);
  // 1,999 ms gives 1 s, while -1,500 ms gives -((1,500 + 999) / 1,000) = -2 s, because integer
  // division alone would round towards zero.
  const auto ms = traces::parse_rfc3339_ms(*text);
  if (!ms) return fail(msg::kGrokExpiryInvalid);
  // Whole seconds, rounded down also before 1970.
  return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

// An entry without an e-mail yields empty text, so a renewal that lost the address no longer
// matches an entry that had one.
std::string email_of(const json::object& entry) {
  return std::string(core::as_string(entry.if_contains("email")).value_or(""));
}

// Runs "grok models" in the work folder and waits for it within the limit.
std::expected<void, std::string> run_models(const GrokRenewal& renewal, const fs::path& work_dir) {
  // The child's home is the work folder, so the login it rewrites is the copy.
  // `renewal.executable` must hold a value; renew_grok_login tests that first.
  platform::ChildSpec spec =
      grok_child_env(renewal.grok_folder, renewal.test_command.has_value(), *renewal.executable, work_dir);
  spec.argv.emplace_back("models");
  auto child = platform::Child::spawn(spec);
  if (!child) return fail(msg::kRefreshStartFailed);
  // No value means the limit ran out with the child still running; otherwise it is the exit code.
  const std::optional<int> code = child->wait_for(renewal.limit);
  if (!code) {
    // Ends Grok Build with everything it started; the kill cannot be refused,
    // so the reap that follows comes at once.
    child->kill_tree();
    return fail(msg::kRefreshTimedOut);
  }
  if (*code != 0) return fail(msg::kGrokRefreshFailed);
  return {};
}

// The renewed login of the work folder, checked against the account's identity.
std::expected<std::string, std::string> renewed_login(const fs::path& work_dir, const json::object& old_entry) {
  // The work folder began with a copy of the login, so a missing file here means it went away
  // during the run.
  auto after = read_login_bytes(work_dir / kGrokLoginFile);
  if (!after) return std::unexpected(after.error());
  if (!*after) return fail(msg::kGrokRefreshNoLogin);
  auto document = core::parse_json(**after);
  if (!document) return fail(msg::kGrokRefreshInvalid);
  const auto entry = grok_login_entry(*document);
  if (!entry) return fail(msg::kGrokRefreshNoUsableLogin);
  // Compared byte for byte, unlike the check after a sign-in, which ignores ASCII case.
  if (email_of(*entry) != email_of(old_entry)) return fail(msg::kGrokRefreshOtherAccount);
  // Hands back the whole document, not just the entry, so everything else the command wrote
  // reaches the account's file too.
  return std::move(**after);
}

// No margin applies here: at time 1000 an expiry of 1001 still gives the key, an expiry of 1000
// does not.
Text key_while_valid(const json::object& entry, std::uint64_t now_secs) {
  auto expiry = expiry_of(entry);
  if (!expiry) return std::unexpected(expiry.error());
  if (*expiry <= static_cast<std::int64_t>(now_secs)) return fail(msg::kGrokLoginExpired);
  // The entry came from grok_login_entry, which accepts none without a non-empty key, so the
  // fallback does not come into play.
  return std::string(core::as_string(entry.if_contains("key")).value_or(""));
}

// `grok version`'s standard output within the limit.
Text read_version_output(const fs::path& executable) {
  platform::ChildSpec spec;
  spec.argv = {executable.string(), "version"};
  spec.output = platform::ChildStream::pipe;
  auto child = platform::Child::spawn(spec);
  if (!child) return fail(msg::kGrokVersionUnreadable);
  // One deadline covers both reading the output and waiting for the exit, so the two together
  // share the limit.
  const auto deadline = Clock::now() + kGrokVersionLimit;
  std::string output;
  while (true) {
    // The cast drops fractions, so less than a millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      child->kill_tree();
      return fail(msg::kGrokVersionTimedOut);
    }
    // Waits in short steps so that a silent child cannot hold the loop past the deadline.
    auto bytes = platform::read_pipe(child->output().get(), kReadChunk, std::min(left, 100ms));
    // An error or an empty chunk ends the reading; no chunk at all means nothing came during this
    // step, and the loop goes round again.
    if (!bytes) break;
    if (!*bytes) continue;
    if ((*bytes)->empty()) break;
    // Past the cap the loop goes on reading and drops the bytes, since a child facing a full pipe
    // would block and never exit. The size is tested before appending, so the last chunk kept may
    // carry the text a little over the cap.
    if (output.size() < kVersionOutputCap) output += **bytes;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The deadline may have passed by now; a wait of zero still accepts a child that has already
  // ended. The exit code is not used, as the text alone decides whether a version was found.
  if (!child->wait_for(std::max(left, 0ms))) {
    child->kill_tree();
    return fail(msg::kGrokVersionTimedOut);
  }
  return output;
}

}  // namespace

std::optional<fs::path> find_grok_binary(const accounts::GrokPart& grok) {
  // A configured test command settles the search: if it is not a regular file the answer is none,
  // and a real installation is not tried instead.
  if (grok.test_command) {
    if (is_regular_file_followed(*grok.test_command)) return grok.test_command;
    return std::nullopt;
  }
  // With no home folder the search ends here, before PATH is looked at.
  const fs::path home = platform::home_dir();
  if (home.empty()) return std::nullopt;
  if (const fs::path own = home / ".grok/bin" / kExecutableName; is_regular_file_followed(own)) return own;
  const std::optional<std::string> path = platform::env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    // For "/a:/b" the first round takes "/a" and the second, finding no colon, takes all that
    // remains and ends the loop.
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // A shell reads an empty PATH entry as the current folder; here it is skipped.
    if (!entry.empty()) {
      const fs::path candidate = fs::path(entry) / kExecutableName;
      std::error_code error;
      if (is_regular_file_followed(candidate)) {
        // Only Grok Build's own installation counts, never another program that
        // happens to be called "grok".
        const fs::path resolved = fs::canonical(candidate, error);
        // The slashes on both sides make ".grok" match as a whole folder name. The path returned
        // is the one found on PATH, not the resolved one, and a link that cannot be resolved is
        // passed over.
        if (!error && resolved.string().find("/.grok/") != std::string::npos) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// For callers that hold the Grok part itself; a renewal passes its copied values to the other
// overload.
platform::ChildSpec grok_child_env(const accounts::GrokPart& grok, const fs::path& executable, const fs::path& home) {
  return grok_child_env(grok.folder, grok.test_command.has_value(), executable, home);
}

platform::ChildSpec grok_child_env(const fs::path& grok_folder, bool has_test_command, const fs::path& executable,
                                   const fs::path& home) {
  platform::ChildSpec spec;
  spec.argv = {executable.string()};
  spec.working_directory = grok_folder.string();
  for (std::string_view name : kRemovedVariables) spec.remove_env.emplace_back(name);
  if (has_test_command) {
    for (std::string_view name : kProxyVariables) spec.remove_env.emplace_back(name);
  }
  spec.set_env = {{"GROK_HOME", home.string()}};
  // A prompt in the child meets the end of input at once instead of waiting for an answer nobody
  // can type.
  spec.input = platform::ChildStream::null;
  return spec;
}

// Boost.JSON keeps members in the order of the document, so sorting makes the choice independent
// of how the file was written: with usable entries "b" and then "a", "a" is taken. The result is a
// copy and outlives the document.
std::optional<json::object> grok_login_entry(const json::value& document) {
  const json::object* members = document.if_object();
  if (members == nullptr) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& member : *members) names.push_back(member.key());
  std::ranges::sort(names);
  for (std::string_view name : names) {
    const json::object* entry = members->at(name).if_object();
    if (entry == nullptr) continue;
    const auto key = core::as_string(entry->if_contains("key"));
    if (key && !key->empty()) return *entry;
  }
  return std::nullopt;
}

// An absent file and a document without a usable entry both ask for a new sign-in; text that is
// not JSON is reported as an invalid login.
std::expected<json::object, std::string> read_grok_auth(const fs::path& grok_folder, std::string_view id) {
  auto bytes = read_login_bytes(grok_folder / id / kGrokLoginFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail(msg::kGrokNeedsSignIn);
  auto document = core::parse_json(**bytes);
  if (!document) return fail(msg::kGrokLoginInvalid);
  auto entry = grok_login_entry(*document);
  if (!entry) return fail(msg::kGrokNeedsSignIn);
  return std::move(*entry);
}

// The values go through the JSON writer, which quotes and escapes them; the brackets and member
// names are written by hand, which fixes their order. An empty list gives "[]".
std::string grok_registrations_text(const std::vector<accounts::Registration>& registrations) {
  auto text = [](const std::string& value) { return core::write_json(json::value(json::string(value))); };
  std::string out = "[";
  for (const accounts::Registration& registration : registrations) {
    // A length of 1 means only the opening bracket is there, so the first item gets no comma.
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + text(registration.id) + R"(,"label":)" + text(registration.label) + R"(,"email":)" +
           text(registration.email) + "}";
  }
  return out + "]";
}

// Writes the complete list, so a registration missing from the argument is gone from the file.
std::expected<void, std::string> save_grok_registrations(const fs::path& grok_folder,
                                                         const std::vector<accounts::Registration>& registrations) {
  return core::write_file_guarded(grok_folder / kStoreName, grok_registrations_text(registrations));
}

std::chrono::milliseconds grok_renewal_limit(bool has_test_command) {
  if (!has_test_command) return kGrokRenewalLimit;
  const std::optional<std::string> text = platform::env_var(std::string(kTestLimitVariable).c_str());
  if (!text) return kGrokRenewalLimit;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number must fill the whole text: "200ms" stops at the "m" and leaves the default in force.
  if (error != std::errc() || end != text->data() + text->size()) return kGrokRenewalLimit;
  // A value out of range is not moved to the nearest bound: 40 gives the full 30,000 ms, not 50.
  if (value < kGrokTestLimitMinMs || value > kGrokTestLimitMaxMs) return kGrokRenewalLimit;
  return std::chrono::milliseconds(value);
}

// Works in stages: return a key that is fresh enough, else copy the login to a work folder, let
// the command renew it there, check it, swap it in and read the account's file again. It takes no
// lock itself; refresh_grok_login holds the refresh lock around it.
std::expected<std::string, std::string> renew_grok_login(const GrokRenewal& renewal, std::uint64_t now_secs) {
  auto entry = read_grok_auth(renewal.grok_folder, renewal.id);
  if (!entry) return std::unexpected(entry.error());
  auto expiry = expiry_of(*entry);
  if (!expiry) return std::unexpected(expiry.error());
  // At time 1000 with a margin of 300, an expiry of 1301 is used as it is, while 1300 leads to a
  // renewal.
  if (*expiry > static_cast<std::int64_t>(now_secs + kGrokRenewalMarginSecs)) return key_while_valid(*entry, now_secs);

  // Tested only now, so a key that is still fresh works even when the command cannot be found.
  if (!renewal.executable) return fail(msg::kGrokReinstallToRefresh);
  const fs::path account_file = renewal.grok_folder / renewal.id / kGrokLoginFile;
  // These exact bytes serve twice: as the copy for the work folder and as the content the
  // account's file must still have when it is replaced.
  auto before = read_login_bytes(account_file);
  if (!before) return std::unexpected(before.error());
  if (!*before) return fail(msg::kGrokNeedsSignIn);
  const fs::path data_root = renewal.grok_folder.parent_path();
  if (data_root.empty()) return fail(msg::kGrokFolderInvalid);
  {
    // The work folder is released on every way out of this block.
    auto work = core::create_cli_work_dir(data_root);
    if (!work) return std::unexpected(work.error());
    if (auto written = core::write_cli_auth_file(work->path(), **before); !written) {
      return std::unexpected(written.error());
    }
    if (auto ran = run_models(renewal, work->path()); !ran) return std::unexpected(ran.error());
    auto after = renewed_login(work->path(), *entry);
    if (!after) return std::unexpected(after.error());
    // A new sign-in to the same account writes this file without taking the refresh lock, so it
    // may have changed during the run; comparing with the earlier bytes keeps that newer login.
    if (auto replaced = core::replace_file_guarded(account_file, **before, *after); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  // The key comes from the account's file as it now stands, and the time is taken anew because the
  // run may have lasted many seconds. A renewed login that has already expired is refused as well.
  entry = read_grok_auth(renewal.grok_folder, renewal.id);
  if (!entry) return std::unexpected(entry.error());
  return key_while_valid(*entry, core::now_unix_secs());
}

net::Awaitable<std::expected<std::string, std::string>> refresh_grok_login(accounts::SubscriptionStores& stores,
                                                                           std::string account_id) {
  accounts::GrokPart& grok = stores.grok;
  // Held until the coroutine ends, across the pool work, so a second caller finds the renewed file
  // and normally needs no run of its own.
  core::CoreLock::Hold renewing = co_await grok.refresh_lock.lock();
  {
    // The mutex is released before the next suspension; a coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(grok.mutex);
    if (std::ranges::none_of(grok.registrations,
                             [&account_id](const accounts::Registration& r) { return r.id == account_id; })) {
      co_return fail(accounts::msg::kGrokMissing);
    }
  }
  GrokRenewal renewal;
  renewal.grok_folder = grok.folder;
  renewal.id = account_id;
  renewal.test_command = grok.test_command;
  renewal.limit = grok_renewal_limit(grok.test_command.has_value());
  // The command is located here because the search touches the file system. `grok` is captured by
  // reference, so the stores must outlive this work.
  auto work = net::await_blocking<Text>([renewal = std::move(renewal), &grok]() mutable {
    renewal.executable = find_grok_binary(grok);
    return renew_grok_login(renewal, core::now_unix_secs());
  });
  co_return co_await std::move(work);
}

// "grok 1.2.3 (45)" yields "1.2.3". A version that ends a sentence, "1.2.3.", has four groups with
// the last one empty and is not accepted.
std::optional<std::string> grok_version_from_output(std::string_view output) {
  auto is_run_byte = [](char c) { return c == '.' || (c >= '0' && c <= '9'); };
  while (!output.empty()) {
    const auto start = std::ranges::find_if(output, is_run_byte);
    output.remove_prefix(static_cast<std::size_t>(start - output.begin()));
    const auto end = std::ranges::find_if_not(output, is_run_byte);
    const std::string_view run = output.substr(0, static_cast<std::size_t>(end - output.begin()));
    output.remove_prefix(run.size());
    // After the last run the remaining text is empty, the run is empty too, and this `continue`
    // lets the loop end.
    if (run.empty() || run.size() >= kVersionRunCap) continue;
    int groups = 1;
    // Counting dots is not enough: ".1.2" and "1..2" both come to three groups, yet each has an
    // empty one. The ends are tested here, neighbouring dots in the loop.
    bool empty_group = run.front() == '.' || run.back() == '.';
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i] != '.') continue;
      ++groups;
      if (i + 1 < run.size() && run[i + 1] == '.') empty_group = true;
    }
    if (groups == 3 && !empty_group) return std::string(run);
  }
  return std::nullopt;
}

net::HttpHeaders grok_headers_for_version(const std::string& version) {
  const platform::SystemName names = platform::system_name();
  // With both names empty and version 1.2.3 the user agent becomes "grok-shell/1.2.3 (linux;
  // unknown)".
  const std::string system = names.system.empty() ? "linux" : names.system;
  const std::string machine = names.machine.empty() ? "unknown" : names.machine;
  return {{"x-grok-client-version", version},
          {"x-xai-token-auth", "xai-grok-cli"},
          {"x-grok-client-identifier", "grok-shell"},
          {"x-grok-client-mode", "headless"},
          {"user-agent", "grok-shell/" + version + " (" + system + "; " + machine + ")"}};
}

net::Awaitable<std::expected<net::HttpHeaders, std::string>> grok_client_headers(accounts::SubscriptionStores& stores) {
  accounts::GrokPart& grok = stores.grok;
  // Held across the version run, so concurrent requests wait for one run.
  core::CoreLock::Hold reading = co_await grok.version_lock.lock();
  // A failed run stores nothing, so the next call tries again; a version once read stays even if
  // the command is updated later.
  if (!grok.version) {
    auto work = net::await_blocking<Text>([&grok]() -> Text {
      const std::optional<fs::path> executable = find_grok_binary(grok);
      if (!executable) return fail(msg::kGrokNotInstalled);
      auto output = read_version_output(*executable);
      if (!output) return std::unexpected(output.error());
      auto version = grok_version_from_output(core::replace_invalid_utf8(*output));
      if (!version) return fail(msg::kGrokVersionUnrecognised);
      return std::move(*version);
    });
    auto version = co_await std::move(work);
    if (!version) co_return std::unexpected(version.error());
    grok.version = std::move(*version);
  }
  co_return grok_headers_for_version(*grok.version);
}

}  // namespace qv::signin
