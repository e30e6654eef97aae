/*
 * Maps locale tags to the interface languages and picks the one in use. A tag is normalised to
 * lower case with hyphens, then matched by script, region or primary language, with English as the
 * fallback. The user's choice wins, then the system locale, then LANG; the system's answer is kept
 * for the life of the process.
 */
#include "core/language.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace qv::core {

std::string detect_ui_language(std::string_view tag) {
  std::string_view trimmed = platform::trim_space(tag);
  // The encoding suffix is dropped: "zh_TW.UTF-8" becomes "zh-tw" after the next step.
  std::string norm = platform::lower_ascii(trimmed.substr(0, trimmed.find('.')));
  std::replace(norm.begin(), norm.end(), '_', '-');

  if (norm.starts_with("zh")) {
    // The script outranks the region, so "zh-Hans-HK" gives zh-CN.
    if (norm.find("hans") != std::string::npos) return "zh-CN";
    if (norm.find("hant") != std::string::npos) return "zh-TW";
    std::size_t start = 0;
    while (start <= norm.size()) {
      std::size_t end = norm.find('-', start);
      if (end == std::string::npos) end = norm.size();
      std::string_view part(norm.data() + start, end - start);
      // Whole parts are compared, so letters inside a longer part cannot match.
      if (part == "tw" || part == "hk" || part == "mo") return "zh-TW";
      start = end + 1;
    }
    return "zh-CN";
  }

  const std::string primary = norm.substr(0, norm.find_first_of("-."));
  for (const char* same : {"ja", "ko", "fr", "de", "es"}) {
    if (primary == same) return primary;
  }
  if (primary == "pt") return "pt-BR";
  return "en";
}

std::string system_ui_language(bool isolated) {
  if (isolated) {
    if (auto test = platform::env_var("QEL_SYSTEM_LANGUAGE_TEST"); test && is_valid_utf8(*test)) {
      return detect_ui_language(*test);
    }
  }
  if (auto locale = platform::user_interface_locale(); locale && is_valid_utf8(*locale)) {
    return detect_ui_language(*locale);
  }
  if (auto lang = platform::env_var("LANG"); lang && is_valid_utf8(*lang)) return detect_ui_language(*lang);
  return "en";
}

std::string interface_language(const std::optional<std::string>& chosen, bool isolated) {
  if (chosen) return *chosen;
  // Set on the first call that gets here; `isolated` has no effect in later calls.
  static const std::string system = system_ui_language(isolated);
  return system;
}

boost::json::array edition_clients() { return boost::json::array{"codex", "claude"}; }

std::string format_hex_byte(std::uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string{digits[byte >> 4], digits[byte & 0xF]};
}

}  // namespace qv::core
