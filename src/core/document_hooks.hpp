#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

// Every guarded read passes its content through `decrypt_document` and every
// guarded write through `encrypt_document`. Ordinary content passes unchanged;
// only credential documents of a folder whose credential store encrypts are
// changed. Until a credential store installs its hooks, both are the identity.
// `encrypt` gives the sealed document, or nothing for content written as it is:
// a file of many megabytes is not copied only to be handed back.
using SealedDocument = std::expected<std::optional<std::string>, std::string>;
struct DocumentHooks {
  std::expected<std::string, std::string> (*decrypt)(const std::filesystem::path&, std::string) = nullptr;
  SealedDocument (*encrypt)(const std::filesystem::path&, std::string_view) = nullptr;
};

void install_document_hooks(DocumentHooks hooks);

std::expected<std::string, std::string> decrypt_document(const std::filesystem::path& path, std::string content);
SealedDocument encrypt_document(const std::filesystem::path& path, std::string_view content);

}  // namespace qv::core
