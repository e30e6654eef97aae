/*
 * Looks a request path up in the built-in table, entry by entry, and returns views of the match,
 * with a text body decoded by core::embedded_text.
 */
#include "shell/assets.hpp"

#include "resources/shell_assets.hpp"

namespace qv::shell {

std::span<const core::EmbeddedAsset> asset_table() {
  return {resources::shell_assets, resources::shell_assets_count};
}

std::expected<std::optional<Asset>, std::string> find_asset(std::string_view path) {
  // "/index.html?x#y" is cut to "/index.html" here and then loses its slash.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const auto& entry : asset_table()) {
    if (entry.path != path) continue;
    Asset asset{entry.path, entry.mime, {}, entry.raw};
    if (entry.text) {
      const auto& body = core::embedded_text(*entry.text);
      if (!body) return std::unexpected(body.error());
      asset.body = *body;
    }
    for (std::string_view rest = entry.inline_script_hashes; !rest.empty();) {
      // An end of 0 is an empty piece between two spaces; the last hash runs to npos.
      auto end = rest.find(' ');
      if (end != 0) asset.inline_script_hashes.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return asset;
  }
  return std::nullopt;
}

}  // namespace qv::shell
