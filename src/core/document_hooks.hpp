#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv::core {

// Every guarded read passes its content through `decrypt_document` and every
// guarded write through `encrypt_document`. Ordinary content passes unchanged;
// only credential documents of a folder whose credential store encrypts are
// changed. Until a credential store installs its hooks, both are the identity.
struct DocumentHooks {
  std::expected<std::string, std::string> (*decrypt)(const std::filesystem::path&, std::string) = nullptr;
  std::expected<std::string, std::string> (*encrypt)(const std::filesystem::path&, std::string) = nullptr;
};

void install_document_hooks(DocumentHooks hooks);

std::expected<std::string, std::string> decrypt_document(const std::filesystem::path& path, std::string content);
std::expected<std::string, std::string> encrypt_document(const std::filesystem::path& path, std::string content);

}  // namespace qv::core
