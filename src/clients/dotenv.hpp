#pragma once

// Dotenv files of clients (the Gemini CLI .env), edited line by line. A line
// defines KEY when, trimmed, it starts with KEY and an equals sign; its value is
// the rest taken literally (quotes stay, nothing is unescaped). "export KEY=" and
// "KEY =" do not define KEY.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::clients {

// The first line defining KEY becomes KEY=value (its indentation goes); other
// defining lines go, and all of them without a value. A missing KEY is appended.
// Line endings come back as line feeds.
std::string dotenv_set(std::string_view text, std::string_view key, const std::optional<std::string>& value);
std::optional<std::string> dotenv_get(std::string_view text, std::string_view key);
// Two defining lines make the file ambiguous to edit.
std::expected<void, std::string> reject_duplicate_env_vars(std::string_view text, std::string_view key);

}  // namespace qv::clients
