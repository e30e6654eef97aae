#include "catalog/builtin_tables.hpp"

#include <algorithm>
#include <array>

namespace qv::catalog {

namespace {

constexpr std::array<std::string_view, 18> kEmbeddedProviders = {
    "anthropic", "openai",  "deepseek", "google", "xai",    "moonshotai", "alibaba",   "zhipuai", "minimax",
    "volcengine", "xiaomi", "mistral",  "cohere", "ai21",   "inception",  "longcat",   "stepfun", "bailing"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAliases = {{{"zai", "zhipuai"},
                                                                                    {"bytedance-seed", "volcengine"},
                                                                                    {"meituan", "longcat"},
                                                                                    {"moonshotai-cn", "moonshotai"},
                                                                                    {"alibaba-cn", "alibaba"},
                                                                                    {"google-vertex", "google"}}};

}  // namespace

std::string canonical_provider_id(std::string_view provider_id) {
  for (const auto& [alias, canonical] : kAliases) {
    if (alias == provider_id) return std::string(canonical);
  }
  return std::string(provider_id);
}

bool is_embedded_provider(std::string_view provider_id) {
  if (provider_id == "tencent" || provider_id == "meta") return true;
  const std::string canonical = canonical_provider_id(provider_id);
  return std::find(kEmbeddedProviders.begin(), kEmbeddedProviders.end(), canonical) != kEmbeddedProviders.end();
}

const std::expected<std::string, std::string>& registry_snapshot_text() {
  static const std::expected<std::string, std::string> missing = std::unexpected(std::string("registry snapshot"));
  return missing;
}

}  // namespace qv::catalog
