/*
 * Finds out whether an earlier local gateway helper is still running or still referenced, and
 * removes its leftover files when it is neither. Evidence comes from the helper's own files and
 * from client records under the data root, which yield ports and addresses to probe. The clean-up
 * runs in a fixed order: read the files, check that the helper is gone, check that no client
 * configuration points at it, write a backup, compare again, then delete. Every doubt, such as an
 * unreadable or malformed file, stops the work with a message.
 */
#include "core/legacy_gateway_helper.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/codex_config.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/start_up_messages.hpp"
#include "core/toml_document.hpp"
#include "core/url_helper.hpp"
#include "platform/fs.hpp"
#include "platform/loopback_probe.hpp"
#include "platform/text.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

// Both ends are included, which makes ten ports. The range serves to recognise the helper's
// addresses and to probe when no record says where it listened.
constexpr std::uint16_t kFirstHelperPort = 45233;
constexpr std::uint16_t kLastHelperPort = 45242;
constexpr std::uint64_t kLegacyFileCap = kCap16MiB;
constexpr std::chrono::milliseconds kConnectTimeout{100};

// The presence of any of these counts as a trace of the helper, and these are the only files the
// clean-up backs up and deletes.
constexpr std::array<std::string_view, 4> kLifecycleFiles = {
    "gateway/runtime.json",
    "gateway/bootstrap.json",
    "gateway/control.token",
    "gateway/client-fallbacks.json",
};
constexpr std::string_view kRuntimeFile = "gateway/runtime.json";
constexpr std::string_view kTokenFile = "gateway/control.token";
constexpr std::string_view kFallbacksFile = "gateway/client-fallbacks.json";

// These are only read for addresses. They are not deleted here, and finding one does not by itself
// cause the whole port range to be probed.
constexpr std::array<std::string_view, 6> kClientRecords = {
    "trace-client-backups/claude.json", "trace-client-backups/codex.json", "codex-local-proxy-suspension.json",
    "codex-direct-config-state.json",   "codex-direct-restore.json",       "claude-desktop-sync-state.json",
};

void add_if_local_gateway(std::vector<std::string>& addresses, std::optional<std::string_view> url) {
  if (url && is_local_gateway_url(*url)) addresses.emplace_back(*url);
}

// The addresses one of the helper's client records names.
LegacyDone collect_record_addresses(std::string_view name, const json::value& record,
                                    std::vector<std::string>& addresses) {
  // Taken without the port filter used for the other fields, so an address on an unusual port is
  // probed too. Addresses that are not loopback are dropped later, before any connection.
  if (auto written = as_string(member(record, "writtenLocalUrl"))) addresses.emplace_back(*written);
  add_if_local_gateway(addresses, as_string(member(record, "originalBaseUrl")));

  if (name == "codex-direct-config-state.json") {
    if (auto content = as_string(member(record, "writtenContent"))) {
      auto urls = codex_toml_base_urls(*content);
      // A recorded text that cannot be parsed fails the whole check, since an address in it might
      // go unseen.
      if (!urls) return std::unexpected(urls.error());
      for (const auto& url : *urls) {
        if (is_local_gateway_url(url)) addresses.push_back(url);
      }
    }
  } else if (name == "codex-direct-restore.json") {
    if (const json::object* fields = as_object(member(record, "fields"))) {
      for (const auto& field : *fields) add_if_local_gateway(addresses, as_string(member(field.value(), "written")));
    }
  } else if (name == "claude-desktop-sync-state.json") {
    auto profile = as_string(member(record, "writtenProfileContent"));
    // A missing or empty profile text names no address and is no error; a text that is there must
    // parse.
    if (profile && !profile->empty()) {
      auto parsed = parse_json(*profile);
      if (!parsed) return std::unexpected(msg::kLegacyDesktopProfileCorrupt);
      add_if_local_gateway(addresses, as_string(member(*parsed, "inferenceGatewayBaseUrl")));
    }
  }
  return {};
}

// One probe per port, all at once, so ten silent ports cost one time-out, not ten.
bool any_port_alive(const std::vector<std::uint16_t>& ports) {
  // One char per port, not vector<bool>: the threads write at the same time, and packed bits would
  // share memory between neighbours.
  std::vector<char> alive(ports.size(), 0);
  std::vector<std::thread> probes;
  probes.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    probes.emplace_back([&alive, &ports, i] { alive[i] = probe_local_port(ports[i]) ? 1 : 0; });
  }
  // All threads must end before the flags are read and before the locals they refer to go out of
  // scope.
  for (auto& probe : probes) probe.join();
  return std::ranges::any_of(alive, [](char flag) { return flag != 0; });
}

using KeptFiles = std::map<std::string, std::string, std::less<>>;

// Confirms that the fallback record has the expected form before the clean-up may delete it. The
// shape of "clients" is checked first and has its own message; version, address and client names
// share another. An empty client list passes.
LegacyDone check_fallbacks(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(msg::kLegacyFallbackCorrupt);
  const auto& object = parsed->get_object();
  const auto* clients = object.if_contains("clients");
  if (clients == nullptr || !clients->is_array() || clients->get_array().size() > 2) {
    return std::unexpected(msg::kLegacyFallbackClients);
  }
  // A missing or non-integer version is an empty optional, which never equals 1 and so fails the
  // identity check below.
  const auto version = as_unsigned(object.if_contains("version"));
  auto local = as_string(member(*parsed, "localBaseUrl"));
  bool identity_ok = version == 1 && local && is_local_gateway_url(*local);
  for (const auto& client : clients->get_array()) {
    // An entry that is no object has no "client" member, so it fails here like an unknown name.
    auto id = as_string(member(client, "client"));
    if (!id || (*id != "codex-cli" && *id != "claude-cli")) identity_ok = false;
  }
  if (!identity_ok) return std::unexpected(msg::kLegacyFallbackIdentity);
  return {};
}

// The addresses a Codex configuration names: the two top-level base addresses, then
// each model provider's, in table order; values that are not strings are skipped.
std::vector<std::string> codex_document_base_urls(const TomlDocument& document) {
  std::vector<std::string> urls;
  auto take_string = [&urls](const TomlItem* item) {
    // The kind is tested before as_string, so a number or table under one of these keys is passed
    // over.
    if (item != nullptr && item->is_value() && item->value()->kind() == TomlValueKind::string) {
      urls.push_back(item->value()->as_string());
    }
  };
  const auto& root = document.root();
  take_string(root.get("openai_base_url"));
  take_string(root.get("chatgpt_base_url"));
  const auto* providers = root.get("model_providers");
  if (providers != nullptr && providers->is_table_like()) {
    for (const auto& [name, provider] : providers->members()) {
      if (provider->is_table_like()) take_string(provider->get("base_url"));
    }
  }
  return urls;
}

// Reads a client file for the reference check; absent gives nullopt.
std::expected<std::optional<std::string>, std::string> read_client_file(const fs::path& path) {
  return read_regular_file(path, kCap16MiB);
}

// Answers true at the first client file that names an address in the helper's port range. A file
// that cannot be read or parsed is an error and not a "no", because the caller deletes files on
// the strength of a "no".
std::expected<bool, std::string> client_files_reference_helper(const LegacyCleanupPaths& paths) {
  auto codex = load_codex_config(paths.codex_config);
  if (!codex) return std::unexpected(codex.error());
  const auto urls = codex_document_base_urls(*codex);
  if (std::ranges::any_of(urls, [](const std::string& url) { return is_local_gateway_url(url); })) return true;

  if (paths.claude_settings) {
    auto claude = read_client_file(*paths.claude_settings);
    if (!claude) return std::unexpected(claude.error());
    // The outer result tells of a failed read, the inner one of an absent file; an absent settings
    // file refers to nothing.
    if (*claude) {
      auto parsed = parse_json(**claude);
      if (!parsed) return std::unexpected(msg::kClaudeClientJsonCorrupt);
      auto base = as_string(at_path(*parsed, {"env", "ANTHROPIC_BASE_URL"}));
      if (base && is_local_gateway_url(*base)) return true;
    }
  }

  for (const auto& profile_path : paths.desktop_profiles) {
    auto profile = read_client_file(profile_path);
    if (!profile) return std::unexpected(profile.error());
    if (!*profile) continue;
    auto parsed = parse_json(**profile);
    if (!parsed) return std::unexpected(msg::kDesktopProfileCorrupt);
    auto base = as_string(member(*parsed, "inferenceGatewayBaseUrl"));
    if (base && is_local_gateway_url(*base)) return true;
  }
  return false;
}

}  // namespace

std::optional<LoopbackAddress> is_loopback_url(std::string_view url) {
  auto parsed = parse_uri_strict(url);
  if (!parsed) return std::nullopt;
  const auto scheme = platform::lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // "http://@host" carries an empty user name, which is no user at all.
  if (!parsed->user().empty() || parsed->has_password()) return std::nullopt;

  LoopbackAddress address;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto ip = parsed->host_ipv4_address();
      if (ip.to_bytes()[0] != 127) return std::nullopt;
      address.ip = ip.to_string();
      break;
    }
    case boost::urls::host_type::ipv6: {
      const auto ip = parsed->host_ipv6_address();
      if (ip.is_v4_mapped()) {
        // ::ffff:127.x.x.x reaches the same socket as the IPv4 address itself.
        const auto bytes = ip.to_bytes();
        if (bytes[12] != 127) return std::nullopt;
        address.ip = fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
        break;
      }
      if (!ip.is_loopback()) return std::nullopt;
      address.ip = "::1";
      break;
    }
    case boost::urls::host_type::name:
      // The name is compared without a lookup, so another host name that happens to resolve to
      // loopback is not accepted.
      if (platform::lower_ascii(parsed->encoded_host()) != "localhost") return std::nullopt;
      address.ip = "127.0.0.1";
      break;
    default: return std::nullopt;
  }
  if (parsed->port().empty()) {
    address.port = scheme == "https" ? 443 : 80;
  } else {
    const auto port_text = parsed->port();
    // At most five digits keeps the number at 99999 or less, so the conversion cannot overflow or
    // throw; the range check after it then refuses 65536 to 99999.
    if (port_text.size() > 5 || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long number = std::stoul(std::string(port_text));
    if (number > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(number);
  }
  return address;
}

bool is_local_gateway_url(std::string_view url) {
  auto address = is_loopback_url(url);
  // A loopback address on another port, such as 8080, is taken to be some other local service.
  return address && address->port >= kFirstHelperPort && address->port <= kLastHelperPort;
}

std::expected<std::vector<std::string>, std::string> codex_toml_base_urls(std::string_view toml_text) {
  auto document = TomlDocument::parse(toml_text);
  if (!document) return std::unexpected(msg::kCodexTomlUnparsable);
  return codex_document_base_urls(*document);
}

// Has three outcomes: an error, nothing for an absent file, or the text. The phase decides how the
// content is read once the path checks have passed, and in the phase before the store is open a
// protected document also reads as nothing.
std::expected<std::optional<std::string>, std::string> read_legacy_gateway_file(const fs::path& data_root,
                                                                                std::string_view name,
                                                                                LegacyPhase phase) {
  const fs::path path = data_root / fs::path(std::string(name));
  auto parent = platform::entry_info(path.parent_path());
  if (parent && parent->kind != platform::EntryKind::absent) {
    // The folder must be its own canonical path; otherwise a link could lead the reads, and later
    // the deletions, outside the data root.
    auto canonical = is_canonical_path(path.parent_path());
    if (!canonical || !*canonical) return std::unexpected(msg::kLegacyPathThroughLink);
  }

  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent) return std::optional<std::string>{};
  // Checked before opening, so a folder, a link or a file above the cap is refused with its own
  // message.
  if (info->kind != platform::EntryKind::regular || info->size > kLegacyFileCap) {
    return std::unexpected(msg::kLegacyFileNotRegular);
  }

  if (phase == LegacyPhase::after_store) return read_regular_file(path, kLegacyFileCap);

  auto raw = platform::read_regular(path, kLegacyFileCap);
  if (!raw) return std::unexpected(msg::kLegacyFileUnreadable);
  if (!*raw) return std::optional<std::string>{};
  // A credential document cannot be read before its store is open; it is looked
  // at again in the second phase.
  if (auto parsed = parse_json(**raw); parsed && as_unsigned(member(*parsed, "nativeEncryptedDocument")) == 1) {
    return std::optional<std::string>{};
  }
  return raw.value();
}

bool probe_local_port(std::uint16_t port) { return platform::loopback_port_accepts(port, kConnectTimeout); }

// Stops and deletes nothing, despite the name: it succeeds only when no sign of a running helper
// is found. Ports and addresses are first gathered from all records, then probed, so a malformed
// record is reported before any connection is made.
LegacyDone retire_legacy_gateway_helper(const fs::path& data_root, LegacyPhase phase) {
  bool helper_files = false;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> addresses;

  for (auto name : kLifecycleFiles) {
    auto content = read_legacy_gateway_file(data_root, name, phase);
    if (!content) return std::unexpected(content.error());
    if (!*content) continue;
    // Set before the token file is skipped: its presence alone is a trace, while its content is no
    // JSON to parse.
    helper_files = true;
    if (name == kTokenFile) continue;

    auto parsed = parse_json(**content);
    if (!parsed) return std::unexpected(msg::kLegacyLifecycleCorrupt);
    if (name == kRuntimeFile) {
      if (!parsed->is_object()) return std::unexpected(msg::kLegacyPidInvalid);
      const auto& runtime = parsed->get_object();
      const auto pid = as_unsigned(runtime.if_contains("pid"));
      // The upper bound is the largest signed 32-bit number, so the cast below cannot cut the
      // value.
      if (!pid || *pid < 1 || *pid > 2147483647) return std::unexpected(msg::kLegacyPidInvalid);
      if (as_unsigned(runtime.if_contains("version")) != 1) return std::unexpected(msg::kLegacyRuntimeVersion);
      // Both ports are required; a runtime record with only one is treated as invalid.
      for (auto key : {"gatewayPort", "controlPort"}) {
        const auto port = as_unsigned(runtime.if_contains(key));
        if (!port || *port < 1 || *port > 65535) return std::unexpected(msg::kLegacyPortInvalid);
        ports.push_back(static_cast<std::uint16_t>(*port));
      }
      // A live process with this id blocks the work even if its ports are silent. An id since
      // reused by another program does so too.
      if (process_is_alive(static_cast<std::uint32_t>(*pid))) return std::unexpected(msg::kLegacyProcessAlive);
    } else if (name == kFallbacksFile) {
      auto local = as_string(member(*parsed, "localBaseUrl"));
      addresses.emplace_back(local.value_or(""));
    }
  }

  for (auto name : kClientRecords) {
    auto content = read_legacy_gateway_file(data_root, name, phase);
    if (!content) return std::unexpected(content.error());
    if (!*content) continue;
    auto parsed = parse_json(**content);
    if (!parsed) return std::unexpected(msg::kLegacyClientRecordCorrupt);
    if (auto collected = collect_record_addresses(name, *parsed, addresses); !collected) return collected;
  }

  // Tells whether any record gave a usable loopback address, since other addresses say nothing
  // about where the helper listened.
  const bool any_loopback =
      std::ranges::any_of(addresses, [](const std::string& url) { return is_loopback_url(url).has_value(); });
  // With traces but no known place, the whole range is tried. If only the token file is left, for
  // instance, ports 45233 to 45242 are probed; if the runtime file gave its two ports, only those
  // are.
  if (helper_files && !any_loopback && ports.empty()) {
    for (unsigned port = kFirstHelperPort; port <= kLastHelperPort; ++port)
      ports.push_back(static_cast<std::uint16_t>(port));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Equal gateway
  // and control ports then cost one probe.
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

  for (const auto& url : addresses) {
    auto address = is_loopback_url(url);
    if (address && platform::tcp_connects_within(address->ip, address->port, kConnectTimeout)) {
      return std::unexpected(msg::kLegacyPortInUse);
    }
  }
  if (!ports.empty() && any_port_alive(ports)) return std::unexpected(msg::kLegacyPortInUse);
  return {};
}

// Only builds the paths; none of the files has to exist.
std::vector<fs::path> legacy_desktop_profiles(const fs::path& gateway_profile, const fs::path& library_meta_file) {
  const auto folder = library_meta_file.parent_path();
  return {gateway_profile, folder / "mje-wnnz.json", folder / "mje-wnnz-deepseek.json"};
}

// Runs with empty steps, so no test hook is called.
LegacyDone clean_legacy_gateway_files(const LegacyCleanupPaths& paths) { return clean_legacy_gateway_files(paths, {}); }

// Can be repeated: once the files are gone it returns success at once. After a failure part-way,
// the next call starts again with the files still there.
LegacyDone clean_legacy_gateway_files(const LegacyCleanupPaths& paths, const LegacyCleanupSteps& steps) {
  const auto& data_root = paths.data_root;
  // Holds the exact text of each file found; the later comparisons, the backup and the deletions
  // all work from this one snapshot.
  KeptFiles kept;
  for (auto name : kLifecycleFiles) {
    auto content = read_legacy_gateway_file(data_root, name, LegacyPhase::after_store);
    if (!content) return std::unexpected(content.error());
    if (*content) kept.emplace(std::string(name), std::move(**content));
  }
  // Without lifecycle files there is nothing to delete, so neither ports nor client configurations
  // are examined.
  if (kept.empty()) return {};

  if (auto retired = retire_legacy_gateway_helper(data_root, LegacyPhase::after_store); !retired) return retired;

  if (auto fallbacks = kept.find(kFallbacksFile); fallbacks != kept.end()) {
    if (auto checked = check_fallbacks(fallbacks->second); !checked) return checked;
  }

  // Deleting while a client still points at the helper would lose the record of how that client
  // was set up, so a reference ends the clean-up here.
  auto referenced = client_files_reference_helper(paths);
  if (!referenced) return std::unexpected(referenced.error());
  if (*referenced) return std::unexpected(msg::kLegacyStillReferenced);

  json::object files;
  for (const auto& [name, text] : kept) files[name] = text;
  json::object backup;
  backup["files"] = std::move(files);
  backup["version"] = 1;
  // Keys are written in sorted order, so the same files give the same text and the same digest. A
  // retry with unchanged files finds its backup under the same name and does not write it again.
  const std::string content = write_json(backup);
  const fs::path backup_path = data_root / ("legacy-recovery-helper-" + sha256_hex(content) + ".json");
  auto existing = platform::entry_info(backup_path);
  if (!existing) return std::unexpected(io_error_text(existing.error()));
  if (existing->kind == platform::EntryKind::absent) {
    // The backup must be in place before the first deletion; a failed write returns with all
    // originals untouched.
    if (auto written = write_file_guarded(backup_path, content); !written) return written;
  }

  // A file that has vanished counts as changed, just like one with different text.
  auto still_same = [&](const std::string& name, const std::string& text) -> std::expected<bool, std::string> {
    auto now = read_legacy_gateway_file(data_root, name, LegacyPhase::after_store);
    if (!now) return std::unexpected(now.error());
    return *now && **now == text;
  };
  // All files are compared before any is deleted, so a change made since the snapshot stops the
  // clean-up while the set is still whole.
  for (const auto& [name, text] : kept) {
    auto same = still_same(name, text);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(msg::kLegacyChangedBeforeBackup);
  }

  // Repeated because the helper may have been started while the clients were checked and the
  // backup was written.
  if (auto retired = retire_legacy_gateway_helper(data_root, LegacyPhase::after_store); !retired) return retired;
  if (steps.before_deletions_for_test) steps.before_deletions_for_test();

  for (const auto& [name, text] : kept) {
    // Compared again right before its own deletion, to keep the time for an unnoticed change
    // short. An error here can leave earlier files of the loop deleted; the backup holds the text
    // of them all.
    auto same = still_same(name, text);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(msg::kLegacyChangedDuringCleanup);
    const fs::path path = data_root / fs::path(name);
    std::error_code error;
    // With an error code, removing a file that is already gone is no error, so only a real failure
    // stops the loop.
    fs::remove(path, error);
    if (error) return std::unexpected(io_error_text(error.value()));
    (void)platform::sync_folder(path.parent_path());
  }
  return {};
}

}  // namespace qv::core
