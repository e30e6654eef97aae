/*
 * Decides how the credential documents of a data folder are stored, and seals or opens them as the
 * guarded file routines write and read them. Opening a store installs two hooks, then either lists
 * the folder as private or registers a vault entry with its key, which the hooks look up by path
 * on every call. One path classifier answers which files the walk collects, which ones are sealed
 * and which sealed ones may be opened. Both registries are shared by the whole process, each under
 * its own mutex, and a vault has to be open before its sealed documents can be read.
 */
#include "core/credential_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/base64.hpp"
#include "core/credential_messages.hpp"
#include "core/document_hooks.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/path_list.hpp"
#include "core/random_id.hpp"
#include "core/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;
using Text = std::expected<std::string, std::string>;
using platform::EntryKind;

// The sizes come from libsodium: a 32-byte key, a 24-byte nonce, long enough to be drawn at random
// for each write, and a 16-byte tag that makes a ciphertext that much longer than its text.
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The largest encrypted document that is opened at all.
constexpr std::size_t kEncryptedDocumentCap = 67'108'864;

// One open vault: the folder it covers, the id and service bound into the authenticated data of
// its documents, and the key.
struct PlatformVaultEntry {
  fs::path data_root;
  std::string vault_id;
  std::string service;
  std::array<unsigned char, kKeyBytes> key{};
  // False while the vault is open only for migration: encrypt_hook then leaves text as it is,
  // while decrypt_hook still opens the old documents.
  bool encrypt_writes = true;

  // Keeps the pages of the key out of swap where the system allows it. The lock belongs to this
  // address, so an entry must not be copied.
  PlatformVaultEntry() { sodium_mlock(key.data(), key.size()); }
  ~PlatformVaultEntry() { sodium_munlock(key.data(), key.size()); }  // also wipes the key
  PlatformVaultEntry(const PlatformVaultEntry&) = delete;
  PlatformVaultEntry& operator=(const PlatformVaultEntry&) = delete;
};

// Entries stay where they were allocated so that a key is never copied by a move.
struct PlatformVaultRegistry {
  // The hooks hold this for the whole encryption or decryption, because the entry they point to is
  // freed when forget_platform_vaults erases it.
  std::mutex mutex;
  std::vector<std::unique_ptr<PlatformVaultEntry>> entries;  // guarded by mutex
};

PlatformVaultRegistry& vaults() {
  static PlatformVaultRegistry registry;
  return registry;
}

// The folders this process opened in private-files mode (the guarded file routines
// keep their own list of private roots, which only ever grows).
LockedPathList& private_stores() {
  static LockedPathList list;
  return list;
}

// Overwrites the characters before clearing, since clear only resets the length and leaves the old
// bytes in the buffer.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// sodium_init gives 0 on its first success and 1 when the library is already set up, so both count
// as ready. A failure is remembered for the life of the process.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool env_is_one(const char* name) {
  auto value = platform::env_var(name);
  return value && *value == "1";
}

// The parser picks the number type from the spelling, so 1 and 1.0 both pass, while the string "1"
// and the value true do not.
bool is_number_one(const json::value* value) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() == 1;
  if (value->is_uint64()) return value->get_uint64() == 1;
  if (value->is_double()) return value->get_double() == 1.0;
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
// The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the text
// "abc" has 3 characters where 4 are needed and fails. The middle may be empty, so
// "settings-.json" passes.
bool between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  return text.size() >= prefix.size() + suffix.size() && starts_with(text, prefix) && ends_with(text, suffix);
}

// Empty parts are kept: "a//b" gives three parts, and an empty path gives one. The parts are views
// into `path`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Compared with the whole path below the data folder, so a name without a slash matches only at
// the top. The array size is written out and has to change with the list: too few names would
// leave an empty one at the end.
constexpr std::array<std::string_view, 22> kFixedCredentialNames = {
    "settings.json",
    "settings-before-native-migration.json",
    "subscription-accounts.json",
    "official-chatgpt-accounts.json",
    "copilot-accounts.json",
    "cursor-accounts.json",
    "claude-subscription-accounts.json",
    "codex-direct.json",
    "claude-direct.json",
    "client-direct-vscode.json",
    "gateway-recovery.json",
    "desktop-ledger.json",
    "desktop-sync-ledger.json",
    "desktop-recovery.json",
    "codex-local-proxy-suspension.json",
    "codex-direct-config-state.json",
    "codex-direct-restore.json",
    "compatible-image-gen.json",
    "claude-desktop-sync-state.json",
    "gateway/bootstrap.json",
    "gateway/control.token",
    "gateway/client-fallbacks.json",
};

// The walk enters these top folders and the reset-backup- ones. A pattern added to
// credential_path_kind under some other folder needs that folder here too, or its files are never
// listed.
constexpr std::array<std::string_view, 6> kEnteredTopFolders = {
    "codex", "gateway", "backups", "trace-client-backups", "grok-accounts", "claude-subscription-homes",
};

bool is_entered_top_folder(std::string_view name) {
  return std::find(kEnteredTopFolders.begin(), kEnteredTopFolders.end(), name) != kEnteredTopFolders.end() ||
         starts_with(name, "reset-backup-");
}

bool is_account_home_path(std::string_view relative) {
  return starts_with(relative, "grok-accounts/grok-") || starts_with(relative, "claude-subscription-homes/claude-");
}

// Entries a link may never stand in for: the documents themselves and the folders that hold them.
bool link_is_refused(std::string_view relative) {
  // The account-home test goes by prefix, so a link inside such a home, say
  // grok-accounts/grok-a/cache, is refused as well as a link in place of the home itself.
  return credential_path_kind(relative) || is_entered_top_folder(relative) || is_account_home_path(relative);
}

// Either letter case is accepted, but the id is then used exactly as spelled, because it is part
// of the authenticated data of every document.
bool is_vault_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Standard Base64 with its padding, and only the one spelling that encodes the bytes.
std::optional<std::string> decode_base64_canonical(const json::value* value) {
  auto text = as_string(value);
  if (!text) return std::nullopt;
  return decode_base64(*text);
}

// Ties a ciphertext to its vault and its place in the folder: the service, "/v1/", the vault id,
// "/" and the relative path. A sealed file put under another name or into another vault fails its
// tag. Changing this format would make every document already sealed unreadable.
std::string document_aad(const PlatformVaultEntry& entry, std::string_view relative) {
  return entry.service + "/v1/" + entry.vault_id + "/" + std::string(relative);
}

// The first open vault whose data folder holds `path`. The caller holds the registry mutex.
PlatformVaultEntry* vault_for(PlatformVaultRegistry& registry, const fs::path& path) {
  for (auto& entry : registry.entries) {
    if (path_is_within(entry->data_root, path)) return entry.get();
  }
  return nullptr;
}

// Gives nothing, meaning "write the content as it is", for a path outside every open vault, for a
// file that is no credential document and for a vault opened only to migrate. Otherwise it returns
// a JSON envelope around the ciphertext.
SealedDocument encrypt_hook(const fs::path& path, std::string_view content) {
  auto& registry = vaults();
  std::lock_guard lock(registry.mutex);
  PlatformVaultEntry* entry = vault_for(registry, path);
  if (entry == nullptr) return std::nullopt;
  auto relative = document_relative_path(entry->data_root, path);
  if (!relative) return std::unexpected(msg::kDocumentPathInvalid);
  if (!entry->encrypt_writes || !credential_path_kind(*relative)) return std::nullopt;

  // Each write needs a fresh nonce, since using one twice under the same key would reveal how the
  // two texts differ.
  std::array<unsigned char, kNonceBytes> nonce{};
  platform::fill_random(std::as_writable_bytes(std::span(nonce)));
  if (!ensure_sodium()) return std::unexpected(msg::kVaultKeyInvalid);
  if (content.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::unexpected(msg::kEncryptFailed);
  const std::string aad = document_aad(*entry, *relative);
  // The tag follows the ciphertext in the same buffer, so a document of 100 bytes gives 116 sealed
  // bytes.
  std::string sealed(content.size() + kTagBytes, '\0');
  unsigned long long sealed_length = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &sealed_length,
      reinterpret_cast<const unsigned char*>(content.data()), content.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(), entry->key.data());
  if (rc != 0) return std::unexpected(msg::kEncryptFailed);
  sealed.resize(static_cast<std::size_t>(sealed_length));

  // The vault id and path stand readable beside the ciphertext, yet cannot be altered unnoticed:
  // decrypt_hook compares them with the values it rebuilds the authenticated data from.
  json::object document;
  document["ciphertext"] = encode_base64(sealed);
  document["documentId"] = *relative;
  document["nativeEncryptedDocument"] = 1;
  document["nonce"] = encode_base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  document["vaultId"] = entry->vault_id;
  std::string text = write_json(document);
  // An empty text counts as a failure, so that it can never replace the document on disk.
  if (text.empty()) return std::unexpected(msg::kEnvelopeFailed);
  return text;
}

// Goes by the content first: text that is no envelope comes back unchanged even inside a vault
// folder, which lets plain and sealed documents lie side by side during a migration. An envelope
// with no open vault for its path is an error, so a caller never takes ciphertext for the
// document.
Text decrypt_hook(const fs::path& path, std::string content) {
  auto document = is_encrypted_document(content);
  if (!document) return content;

  auto& registry = vaults();
  std::lock_guard lock(registry.mutex);
  PlatformVaultEntry* entry = vault_for(registry, path);
  if (entry == nullptr) return std::unexpected(msg::kEncryptedWithoutVault);
  auto relative = document_relative_path(entry->data_root, path);
  if (!relative) return std::unexpected(msg::kDocumentPathInvalid);

  const json::value* vault_id = document->if_contains("vaultId");
  const json::value* document_id = document->if_contains("documentId");
  // Compared before anything is decoded, so a document from another vault or under another name
  // gets a message of its own instead of a failed authentication. The last test mirrors
  // encrypt_hook, which seals nothing but credential paths.
  if (vault_id == nullptr || !vault_id->is_string() || vault_id->get_string() != entry->vault_id ||
      document_id == nullptr || !document_id->is_string() || document_id->get_string() != *relative ||
      !credential_path_kind(*relative)) {
    return std::unexpected(msg::kEncryptedIdentityMismatch);
  }
  auto nonce = decode_base64_canonical(document->if_contains("nonce"));
  if (!nonce) return std::unexpected(msg::kNonceDamaged);
  // libsodium reads exactly 24 bytes through the pointer and is not told the length, so a shorter
  // nonce must stop here.
  if (nonce->size() != kNonceBytes) return std::unexpected(msg::kNonceLength);
  // The cap applies to the whole envelope and is tested before the ciphertext is decoded. Base64
  // turns 3 bytes into 4 characters, so 64 MiB of envelope holds a little under 48 MiB of text.
  if (content.size() > kEncryptedDocumentCap) return std::unexpected(msg::kEncryptedTooLarge);
  auto sealed = decode_base64_canonical(document->if_contains("ciphertext"));
  if (!sealed) return std::unexpected(msg::kCiphertextDamaged);
  if (!ensure_sodium()) return std::unexpected(msg::kVaultKeyInvalid);
  // Anything shorter than a tag would make the subtraction below wrap around to a huge size.
  if (sealed->size() < kTagBytes) return std::unexpected(msg::kAuthenticationFailed);

  const std::string aad = document_aad(*entry, *relative);
  std::string plain(sealed->size() - kTagBytes, '\0');
  unsigned long long plain_length = 0;
  // The tag is checked in constant time before anything is released.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_length, nullptr,
          reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(),
          reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
          reinterpret_cast<const unsigned char*>(nonce->data()), entry->key.data()) != 0) {
    wipe(plain);
    return std::unexpected(msg::kAuthenticationFailed);
  }
  plain.resize(static_cast<std::size_t>(plain_length));
  if (!is_valid_utf8(plain)) {
    wipe(plain);
    return std::unexpected(msg::kPlainNotUtf8);
  }
  return plain;
}

}  // namespace


// Repeating this stores the same two pointers. The result of setting up libsodium is not needed
// here, because each hook asks ensure_sodium again before it uses the cipher and reports the
// failure itself.
void install_credential_store_hooks() {
  ensure_sodium();
  install_document_hooks(DocumentHooks{.decrypt = &decrypt_hook, .encrypt = &encrypt_hook});
}

std::optional<json::object> is_encrypted_document(std::string_view content) {
  // Most content read through the hooks is not a JSON object; decide that without parsing.
  if (!platform::trim_space_start(content).starts_with('{')) return std::nullopt;
  if (content.find("nativeEncryptedDocument") == std::string_view::npos && content.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = parse_json(content);
  // Damaged JSON counts as not encrypted, so decrypt_hook hands it on as ordinary text.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!is_number_one(parsed->get_object().if_contains("nativeEncryptedDocument"))) return std::nullopt;
  return std::move(parsed->get_object());
}

// Works on the spelling of the paths alone and resolves no links. With the root /data, the path
// /data/gateway/../settings.json gives "settings.json", and /data itself gives nothing.
std::optional<std::string> document_relative_path(const fs::path& data_root, const fs::path& path) {
  const fs::path root = data_root.lexically_normal();
  const fs::path target = path.lexically_normal();
  if (!path_is_within(root, target) || same_path(root, target)) return std::nullopt;
  const fs::path relative = target.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // Forward slashes on every platform, because this text is stored as the documentId, goes into
  // the authenticated data and is matched against the name patterns.
  std::string text = relative.generic_string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text == ".") return std::nullopt;
  return text;
}

// Matching respects letter case, and the first branch settles every path below backups/:
// backups/settings-1.json is a document, backups/old/settings-1.json is not.
bool credential_path_kind(std::string_view relative) {
  if (starts_with(relative, "backups/")) {
    std::string_view rest = relative.substr(std::string_view("backups/").size());
    if (rest.find('/') != std::string_view::npos) return false;
    return between(rest, "settings-", ".json") || between(rest, "config-backup-", ".toml") ||
           between(rest, "desktop-migration-", ".json");
  }
  if (starts_with(relative, "credential-migration-backups/")) {
    // A kept copy is judged by the rest of its path:
    // credential-migration-backups/codex/backup-1.toml counts because codex/backup-1.toml does.
    return credential_path_kind(relative.substr(std::string_view("credential-migration-backups/").size()));
  }
  if (between(relative, "reset-backup-", "/settings.json")) return true;
  // Exactly three parts, so grok-accounts/grok-a/auth.json counts, while an auth.json one folder
  // deeper does not.
  if (auto parts = split_components(relative); parts.size() == 3) {
    if (parts[0] == "grok-accounts" && starts_with(parts[1], "grok-") && parts[2] == "auth.json") return true;
    if (parts[0] == "claude-subscription-homes" && starts_with(parts[1], "claude-") &&
        parts[2] == ".credentials.json") {
      return true;
    }
  }
  if (std::find(kFixedCredentialNames.begin(), kFixedCredentialNames.end(), relative) != kFixedCredentialNames.end()) {
    return true;
  }
  for (std::string_view prefix : {"trace-client-backups/", "legacy-recovery-", "client-repair-", "client-wiring-",
                                  "settings-backup-", "gateway-recovered-"}) {
    if (between(relative, prefix, ".json")) return true;
  }
  return between(relative, "codex/config-backup-", ".toml") || between(relative, "codex/backup-", ".toml");
}

// Depth 0 enters the listed top folders, depth 1 only account homes, and depth 2 nothing. Links
// met on the way are not followed: one that stands where a document or a walked folder belongs
// ends the walk with an error, and others are passed over. After an error `list` still holds what
// was found before it.
std::expected<void, std::string> collect_credential_files(const fs::path& base, const fs::path& folder, int depth,
                                                          std::vector<fs::path>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry_path = it->path();
    auto relative = document_relative_path(base, entry_path);
    if (!relative) continue;
    auto info = platform::entry_info(entry_path);
    if (!info) return std::unexpected(io_error_text(info.error()));
    switch (info->kind) {
      case EntryKind::absent: break;  // gone since the listing
      case EntryKind::link:
        if (link_is_refused(*relative)) return std::unexpected(msg::kCredentialPathIsLink);
        break;
      case EntryKind::directory: {
        const std::string name = entry_path.filename().string();
        const bool enter = (depth == 0 && is_entered_top_folder(name)) || (depth == 1 && is_account_home_path(*relative));
        if (enter) {
          if (auto walked = collect_credential_files(base, entry_path, depth + 1, list); !walked) return walked;
        }
        break;
      }
      default:
        if (credential_path_kind(*relative)) list.push_back(entry_path);
        break;
    }
    // `list` is shared by all levels and by both walks of list_credential_documents, so the limit
    // counts their total: the 10,001st document stops the walk.
    if (list.size() > kCredentialFileLimit) return std::unexpected(msg::kCredentialFileLimit);
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if the folder
  // were finished. Without this test a partial list would pass for a complete one.
  if (ec) return std::unexpected(io_error_text(ec.value()));
  return {};
}

std::expected<std::vector<fs::path>, std::string> list_credential_documents(const fs::path& data_root) {
  std::vector<fs::path> list;
  if (auto walked = collect_credential_files(data_root, data_root, 0, list); !walked) {
    return std::unexpected(walked.error());
  }
  // The main walk does not enter this folder. It is walked as a base of its own, so its copies are
  // matched by the same relative names as the originals.
  const fs::path backups = data_root / kMigrationBackupsFolder;
  auto info = platform::entry_info(backups);
  if (!info) return std::unexpected(io_error_text(info.error()));
  if (info->kind != EntryKind::absent) {
    // The walk checks the entries it finds but not the folder it starts from, so a link in that
    // place has to be caught here.
    auto canonical = is_canonical_path(backups);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) return std::unexpected(msg::kMigrationBackupsThroughLink);
    if (auto walked = collect_credential_files(backups, backups, 0, list); !walked) {
      return std::unexpected(walked.error());
    }
  }
  // Puts equal paths next to each other, as std::unique needs, and makes the order independent of
  // how the system lists a folder.
  std::sort(list.begin(), list.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
             list.end());
  return list;
}

// A folder already open under the same service returns at once. Otherwise the vault record is
// checked against the mode, and only the simulated mode, whose key lies in a file of the folder,
// goes on to register an entry; the other two end in an error.
std::expected<void, std::string> open_platform_vault(const fs::path& data_root, bool isolated,
                                                     const CommandLine& command_line) {
  install_credential_store_hooks();
  const bool simulation = isolated && env_is_one("QEL_VASK_TEST_SECURE_STORE");
  const bool system = command_line.has(kOsCredentialsSwitch);
  if (system && (!isolated || simulation)) return std::unexpected(msg::kSystemVaultIsolatedOnly);

  auto storage_record = read_store_file(data_root / kStorageRecordName);
  if (!storage_record) return std::unexpected(storage_record.error());
  // A storage record says the folder keeps private files, so no vault may start sealing its
  // documents again.
  if (*storage_record) return std::unexpected(msg::kVaultRefusedAfterPrivate);
  auto vault_record = read_store_file(data_root / kVaultRecordName);
  if (!vault_record) return std::unexpected(vault_record.error());

  const std::string service(system ? kValidationCredentialService : kDesktopCredentialService);
  auto& registry = vaults();
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& entry : registry.entries) {
      if (same_path(entry->data_root, data_root) && entry->service == service) return {};
    }
  }

  const std::string mode = simulation ? "isolated-simulation" : system ? "isolated-platform" : "platform";
  std::string vault_id;
  if (*vault_record) {
    auto parsed = parse_json(**vault_record);
    if (!parsed) return std::unexpected(msg::kVaultRecordDamaged);
    const json::object* record = parsed->if_object();
    if (record == nullptr) return std::unexpected(msg::kVaultModeMismatch);
    const json::value* record_service = record->if_contains("service");
    // A record without a service string counts as one of the desktop service, so it fails only
    // when the switch asks for the validation service.
    const bool service_ok = record_service == nullptr || !record_service->is_string()
                                ? !system
                                : record_service->get_string() == service;
    if (!is_number_one(record->if_contains("version")) || json_str(*parsed, "mode") != mode || !service_ok) {
      return std::unexpected(msg::kVaultModeMismatch);
    }
    const json::value* id = record->if_contains("id");
    if (id == nullptr || !id->is_string() || !is_vault_id(id->get_string())) {
      return std::unexpected(msg::kVaultIdInvalid);
    }
    vault_id = std::string(id->get_string());
  } else {
    vault_id = random_hex(16);
  }

  if (!simulation) {
    // The operating system's credential vault that held these keys does not exist
    // here; no key is ever made in place of one that cannot be read.
    return std::unexpected(msg::kSystemVaultUnreadable);
  }
  auto entry = std::make_unique<PlatformVaultEntry>();
  entry->data_root = data_root;
  entry->vault_id = vault_id;
  entry->service = service;
  const fs::path key_path = data_root / kTestVaultKeyName;
  auto key_file = read_store_file(key_path);
  if (!key_file) return std::unexpected(key_file.error());
  std::string key = key_file->has_value() ? std::move(**key_file) : std::string();
  if (!key_file->has_value()) {
    // A new key could not open what the old one sealed, so a known vault without its key file is
    // an error. A key is made only when both the record and the key file are absent.
    if (*vault_record) return std::unexpected(msg::kTestKeyMissing);
    key.assign(kKeyBytes, '\0');
    platform::fill_random(std::as_writable_bytes(std::span(key)));
    if (auto created = create_private_file(key_path, key); !created) {
      wipe(key);
      return std::unexpected(created.error());
    }
  }
  // The array in the entry holds exactly 32 bytes, and the copy below would run past it with a
  // longer file.
  if (key.size() != kKeyBytes) {
    wipe(key);
    return std::unexpected(msg::kVaultKeyLength);
  }
  std::copy(key.begin(), key.end(), entry->key.begin());
  wipe(key);

  // Written after the key file on purpose. A run stopped between the two leaves a key without a
  // record, which the next opening takes up under a new id; the other order would leave a record
  // without a key, which is refused above.
  if (!*vault_record) {
    json::object record;
    record["id"] = vault_id;
    record["mode"] = mode;
    record["service"] = service;
    record["version"] = 1;
    if (auto created = create_private_file(data_root / kVaultRecordName, write_json(record)); !created) {
      return std::unexpected(created.error());
    }
  }

  // The mutex was free while the files were read, so another thread may have registered the folder
  // meanwhile. The second look keeps one entry per folder and service.
  std::lock_guard lock(registry.mutex);
  for (const auto& existing : registry.entries) {
    if (same_path(existing->data_root, data_root) && existing->service == service) return {};
  }
  registry.entries.push_back(std::move(entry));
  return {};
}

// The usual outcome is a private folder. A vault is opened instead for the switch or the secure
// test variable alone, and in addition when sealed documents remain to be migrated. The folder is
// listed as private only after every check has passed.
std::expected<void, std::string> open_credential_store(const fs::path& data_root, bool isolated,
                                                       const CommandLine& command_line) {
  install_credential_store_hooks();
  if (command_line.has(kOsCredentialsSwitch)) return open_platform_vault(data_root, isolated, command_line);

  // The variables count only in an isolated folder. The first one alone selects the vault;
  // together with the third it leads to private files and allows a simulated vault to be migrated.
  const bool secure = isolated && env_is_one("QEL_VASK_TEST_SECURE_STORE");
  const bool private_files = isolated && env_is_one("QEL_VASK_TEST_PRIVATE_STORE");
  const bool migrate = isolated && env_is_one("QEL_VASK_TEST_MIGRATE_PRIVATE_STORE");
  if (secure && !private_files && !migrate) return open_platform_vault(data_root, isolated, command_line);

  if (auto restricted = restrict_to_current_user(data_root, true); !restricted) return restricted;

  auto storage_record = read_store_file(data_root / kStorageRecordName);
  if (!storage_record) return std::unexpected(storage_record.error());
  if (*storage_record) {
    auto parsed = parse_json(**storage_record);
    if (!parsed) return std::unexpected(msg::kPrivateRecordDamaged);
    const json::object* record = parsed->if_object();
    if (record == nullptr || !is_number_one(record->if_contains("version")) ||
        json_str(*parsed, "mode") != "private-files") {
      return std::unexpected(msg::kPrivateRecordVersion);
    }
  }

  auto documents = list_credential_documents(data_root);
  if (!documents) return std::unexpected(documents.error());
  bool any_encrypted = false;
  for (const auto& document : *documents) {
    auto raw = read_store_file(document);
    if (!raw) return std::unexpected(raw.error());
    // The file was listed a moment ago, so its absence means the folder is changing, and the
    // opening stops instead of judging an incomplete set.
    if (!*raw) return std::unexpected(msg::kCredentialFileChanged);
    if (!is_valid_utf8(**raw)) return std::unexpected(msg::kCredentialNotUtf8);
    if (is_encrypted_document(**raw)) any_encrypted = true;
  }

  if (any_encrypted) {
    // The storage record marks the folder as already moved to private files, so a sealed document
    // found beside it is an error and not a reason to migrate again.
    if (*storage_record) return std::unexpected(msg::kEncryptedAfterMigration);
    auto vault_record = read_store_file(data_root / kVaultRecordName);
    if (!vault_record) return std::unexpected(vault_record.error());
    if (!*vault_record) return std::unexpected(msg::kLegacyVaultRecordMissing);
    auto parsed = parse_json(**vault_record);
    if (!parsed) return std::unexpected(msg::kLegacyVaultRecordDamaged);
    const std::string mode = json_str(*parsed, "mode");
    // A "platform" vault is accepted only outside an isolated folder, a simulated one only inside
    // it with both variables set. Any other mode, "isolated-platform" included, is refused.
    if ((mode == "platform" && !isolated) || (mode == "isolated-simulation" && secure && migrate)) {
      if (auto opened = open_platform_vault(data_root, isolated, command_line); !opened) return opened;
      // Opened only to migrate: reads decrypt, writes store plain content.
      auto& registry = vaults();
      std::lock_guard lock(registry.mutex);
      for (auto& entry : registry.entries) {
        if (same_path(entry->data_root, data_root)) entry->encrypt_writes = false;
      }
    } else {
      return std::unexpected(msg::kLegacyVaultModeMismatch);
    }
  }

  register_private_root(data_root);
  auto& stores = private_stores();
  // The registry lock ended with its block above. No function here holds both mutexes at once, so
  // they cannot deadlock against each other.
  std::lock_guard lock(stores.mutex);
  stores.roots.push_back(data_root);
  return {};
}

bool is_private_credential_root(const fs::path& data_root) {
  auto& stores = private_stores();
  std::lock_guard lock(stores.mutex);
  return std::any_of(stores.roots.begin(), stores.roots.end(),
                     [&](const fs::path& root) { return same_path(root, data_root); });
}

// After an opening that found sealed documents, this and is_private_credential_root are both true
// for the folder; with plain documents only the other one is.
bool has_platform_vault(const fs::path& data_root) {
  auto& registry = vaults();
  std::lock_guard lock(registry.mutex);
  return std::any_of(registry.entries.begin(), registry.entries.end(),
                     [&](const auto& entry) { return same_path(entry->data_root, data_root); });
}

// Erasing an entry runs its destructor, which wipes the key. A sealed document left in the folder
// then cannot be read until its vault is opened again.
void forget_platform_vaults(const fs::path& data_root) {
  auto& registry = vaults();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.entries, [&](const auto& entry) { return same_path(entry->data_root, data_root); });
}

// The guarded file routines keep the folder in their own list of private roots, which this does
// not touch.
void forget_credential_store_for_test(const fs::path& data_root) {
  forget_platform_vaults(data_root);
  auto& stores = private_stores();
  std::lock_guard lock(stores.mutex);
  std::erase_if(stores.roots, [&](const fs::path& root) { return same_path(root, data_root); });
}

}  // namespace qv::core
