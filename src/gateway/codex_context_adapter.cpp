/*
 * Lends the trace store's Codex checkpoint reader this gateway's replay sanitizer and converts
 * what it finds into the continuation store's own type, passing error texts through unchanged.
 */
#include "gateway/codex_context_adapter.hpp"

#include <utility>

#include "traces/codex_checkpoint.hpp"

namespace qv::gateway {

CodexContextRebuilder codex_context_rebuilder() {
  return [](const fs::path& codex_home, std::string_view scope, std::string_view content_hash,
            bool want_items) -> std::expected<std::optional<CodexContext>, std::string> {
    const traces::ReplaySanitizer sanitize =
        [](const boost::json::value& items) -> std::expected<traces::ReplayableItems, std::string> {
      auto sanitized = sanitize_replay_items(items);
      if (!sanitized) return std::unexpected(std::move(sanitized.error()));
      return traces::ReplayableItems{std::move(sanitized->items), sanitized->complete};
    };
    auto rebuilt = traces::rebuild_codex_context(codex_home, scope, content_hash, want_items, sanitize);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    // Success with an empty optional means nothing was found, which callers must be able to tell
    // from the error above; dereferencing it below would be undefined.
    if (!*rebuilt) return std::optional<CodexContext>();
    return std::optional<CodexContext>(
        CodexContext{std::move((*rebuilt)->model_provider), std::move((*rebuilt)->context)});
  };
}

}  // namespace qv::gateway
