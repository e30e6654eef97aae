#include "core/document_hooks.hpp"

#include <atomic>

namespace qv::core {
namespace {

using Hook = std::expected<std::string, std::string> (*)(const std::filesystem::path&, std::string);
std::atomic<Hook> decrypt_hook{nullptr};
std::atomic<Hook> encrypt_hook{nullptr};

}  // namespace

void install_document_hooks(DocumentHooks hooks) {
  decrypt_hook.store(hooks.decrypt);
  encrypt_hook.store(hooks.encrypt);
}

std::expected<std::string, std::string> decrypt_document(const std::filesystem::path& path, std::string content) {
  if (Hook hook = decrypt_hook.load()) return hook(path, std::move(content));
  return content;
}

std::expected<std::string, std::string> encrypt_document(const std::filesystem::path& path, std::string content) {
  if (Hook hook = encrypt_hook.load()) return hook(path, std::move(content));
  return content;
}

}  // namespace qv::core
