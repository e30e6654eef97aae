/*
 * Holds the two process-wide function pointers that file content passes through, so that the file
 * routines need not know the credential store.
 */
#include "core/document_hooks.hpp"

#include <atomic>

namespace qv::core {
namespace {

using Hook = std::expected<std::string, std::string> (*)(const std::filesystem::path&, std::string);
using SealHook = SealedDocument (*)(const std::filesystem::path&, std::string_view);
std::atomic<Hook> decrypt_hook{nullptr};
std::atomic<SealHook> encrypt_hook{nullptr};

}  // namespace

void install_document_hooks(DocumentHooks hooks) {
  decrypt_hook.store(hooks.decrypt);
  encrypt_hook.store(hooks.encrypt);
}

std::expected<std::string, std::string> decrypt_document(const std::filesystem::path& path, std::string content) {
  // Loaded once into a local, so the test and the call see the same pointer even if another thread
  // installs hooks in between.
  if (Hook hook = decrypt_hook.load()) return hook(path, std::move(content));
  return content;
}

SealedDocument encrypt_document(const std::filesystem::path& path, std::string_view content) {
  if (SealHook hook = encrypt_hook.load()) return hook(path, content);
  return std::nullopt;
}

}  // namespace qv::core
