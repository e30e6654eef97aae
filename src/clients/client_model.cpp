/*
 * Rejects a model name that a client's file could not hold intact: size and UTF-8 are tested
 * first, then blankness, control characters and Crush's expansion characters, and each failure
 * gives the same message.
 */
#include "clients/client_model.hpp"

#include "clients/messages.hpp"
#include "core/utf8.hpp"
#include "protocol/input_items.hpp"

namespace qv::clients {

namespace {

// C0 controls and DEL are single bytes; the C1 controls U+0080-U+009F are C2 80-C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0085 is C2 85 and is caught here, while U+00A0 (C2 A0) passes; a final C2 has no next byte
    // to read.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, std::string> validate_client_model(std::string_view client_id, std::string_view model) {
  bool valid = model.size() <= kMaxClientModelBytes && core::is_valid_utf8(model) &&
               !protocol::trim_unicode_space(model).empty() && !has_control_character(model) &&
               !(client_id == "crush" && model.find_first_of("$`") != std::string_view::npos);
  if (!valid) return std::unexpected(std::string(msg::kInvalidModel));
  return {};
}

}  // namespace qv::clients
