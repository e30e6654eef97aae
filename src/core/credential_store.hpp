#pragma once

// How the credential documents of a data folder (API keys in the settings, account
// stores, client login files and the backups that hold them) are kept on disk.
//
// Every folder keeps them as private files: owner-only files in owner-only folders,
// enforced by every guarded write under a registered private root. The older
// encrypted mode (a vault: XChaCha20-Poly1305 under a 32-byte key) is opened only to
// migrate its documents back to private files, or in an isolated verification
// folder that asks for it. The vault's encrypt and decrypt steps run inside the
// guarded file routines through the document hooks, which opening a store installs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/command_line.hpp"

namespace qv::core {

namespace fs = std::filesystem;

inline constexpr std::string_view kStorageRecordName = "native-credential-storage.json";
inline constexpr std::string_view kStorageRecordText = R"({"version":1,"mode":"private-files"})";
inline constexpr std::string_view kVaultRecordName = "native-credential-vault.json";
inline constexpr std::string_view kTestVaultKeyName = "native-test-vault-key.bin";
inline constexpr std::string_view kMigrationBackupsFolder = "credential-migration-backups";
inline constexpr std::string_view kDesktopCredentialService = "app.qelvask.desktop.credentials";
inline constexpr std::string_view kValidationCredentialService = "app.qelvask.validation.credentials";
// Switch that permits the operating system's vault in an isolated verification folder.
inline constexpr std::string_view kOsCredentialsSwitch = "--vorna-os-credentials";
// More collected documents than this stop the walk.
inline constexpr std::size_t kCredentialFileLimit = 10'000;

// Opens the credential store of a data folder; called once per data folder before
// anything reads or writes its credential documents. `isolated` is true for the
// isolated verification folder. Installs the document hooks on first use.
std::expected<void, std::string> open_credential_store(const fs::path& data_root, bool isolated,
                                                       const CommandLine& command_line);
// Opens (or, in an isolated verification folder, creates) the older encrypted vault.
std::expected<void, std::string> open_platform_vault(const fs::path& data_root, bool isolated,
                                                     const CommandLine& command_line);

// Makes every guarded read and write pass through the vault (idempotent).
void install_credential_store_hooks();

// The parsed object when `content` is JSON whose "nativeEncryptedDocument" is the number 1.
std::optional<boost::json::object> is_encrypted_document(std::string_view content);
// "/"-joined path of `path` below `data_root`; nothing when it is not inside it.
std::optional<std::string> document_relative_path(const fs::path& data_root, const fs::path& path);
// Whether a path relative to a data folder names a credential document.
bool credential_path_kind(std::string_view relative_path);

// The credential documents of a data folder and of its migration-backups folder,
// sorted by path, without duplicates.
std::expected<std::vector<fs::path>, std::string> list_credential_documents(const fs::path& data_root);
// Appends the credential documents found in `folder` (depth 0 = `base` itself, at most
// two levels below it) to `list`; relative paths are taken from `base`.
std::expected<void, std::string> collect_credential_files(const fs::path& base, const fs::path& folder, int depth,
                                                          std::vector<fs::path>& list);

// Registry views the migration works from.
bool is_private_credential_root(const fs::path& data_root);
bool has_platform_vault(const fs::path& data_root);
// Drops every open vault of the folder and wipes its key.
void forget_platform_vaults(const fs::path& data_root);

// Forgets what this process opened for the folder, as a restart would.
void forget_credential_store_for_test(const fs::path& data_root);

}  // namespace qv::core
