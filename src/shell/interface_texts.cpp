/*
 * Translates the native side's own labels through one table per language, each parsed from JSON
 * text embedded in the program. The tables are built together on the first lookup and then shared
 * by all later ones. A lookup that misses falls through to English and then to the text itself, so
 * a caller always gets something to show.
 */
#include "shell/interface_texts.hpp"

#include <map>
#include <optional>

#include <boost/json/value.hpp>

#include "core/embedded_text.hpp"
#include "core/json.hpp"
#include "resources/interface_texts_de.hpp"
#include "resources/interface_texts_en.hpp"
#include "resources/interface_texts_es.hpp"
#include "resources/interface_texts_fr.hpp"
#include "resources/interface_texts_ja.hpp"
#include "resources/interface_texts_ko.hpp"
#include "resources/interface_texts_pt_BR.hpp"
#include "resources/interface_texts_zh_TW.hpp"

namespace qv::shell {
namespace {

namespace json = boost::json;

using Table = std::map<std::string, std::string, std::less<>>;

Table read_table(core::EmbeddedText& embedded) {
  Table table;
  const auto& text = core::embedded_text(embedded);
  // A table that cannot be read or is no JSON object comes back empty, so its language behaves as
  // if every text were missing.
  if (!text) return table;
  auto document = core::parse_json(*text);
  if (!document || !document->is_object()) return table;
  for (const auto& [key, value] : document->get_object()) {
    if (value.is_string()) table.emplace(std::string(key), std::string(value.get_string()));
  }
  return table;
}

const Table* table_for(std::string_view language) {
  // Read once, on first use; the tables never change while the program runs.
  static const std::map<std::string, Table, std::less<>> tables = [] {
    std::map<std::string, Table, std::less<>> all;
    all.emplace("en", read_table(resources::interface_texts_en));
    all.emplace("zh-TW", read_table(resources::interface_texts_zh_TW));
    all.emplace("ja", read_table(resources::interface_texts_ja));
    all.emplace("ko", read_table(resources::interface_texts_ko));
    all.emplace("fr", read_table(resources::interface_texts_fr));
    all.emplace("de", read_table(resources::interface_texts_de));
    all.emplace("es", read_table(resources::interface_texts_es));
    all.emplace("pt-BR", read_table(resources::interface_texts_pt_BR));
    return all;
  }();
  // Tags must match exactly: "pt-BR" finds a table, "pt" gives null. The pointer stays valid
  // because the map is static.
  auto it = tables.find(language);
  return it == tables.end() ? nullptr : &it->second;
}

std::optional<std::string> look_up(std::string_view language, std::string_view text) {
  const Table* table = table_for(language);
  if (table == nullptr) return std::nullopt;
  auto it = table->find(text);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string interface_text(std::string_view language, std::string_view text) {
  // The texts are written in this language and it has no table; without this return it would be
  // shown in English.
  if (language == "zh-CN") return std::string(text);
  if (auto found = look_up(language, text)) return *found;
  if (auto english = look_up("en", text)) return *english;
  return std::string(text);
}

}  // namespace qv::shell
