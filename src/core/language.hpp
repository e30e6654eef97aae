#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace qv::core {

// One of "en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR".
std::string detect_ui_language(std::string_view tag);

// The language the interface uses when the user chose none. `isolated` is true
// when the process was started with "--vorna-root", which alone lets
// QEL_SYSTEM_LANGUAGE_TEST stand in for the system's answer.
std::string system_ui_language(bool isolated);

// The interface language in use: the one the user chose (`language` of the
// settings), else the system's, which is asked once per process as the windows do.
std::string interface_language(const std::optional<std::string>& chosen, bool isolated);

// The client kinds of this edition, in order: "codex", "claude".
boost::json::array edition_clients();

// Two lowercase hexadecimal digits.
std::string format_hex_byte(std::uint8_t byte);

}  // namespace qv::core
