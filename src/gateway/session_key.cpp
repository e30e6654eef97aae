/*
 * Looks through a model request's headers and JSON body in a fixed order and returns the first
 * usable value as the conversation's key. request_session_key holds that order, and the helpers
 * turn a missing or blank value into nothing, so the search moves on instead of failing. Plain
 * headers must be visible ASCII, while thread_id and session_id members read from JSON are only
 * trimmed. No state is kept between calls.
 */
#include "gateway/session_key.hpp"

#include <array>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

// A space inside the text fails too, as 0x20 lies below 0x21. Empty text passes, so the caller
// tests for that first.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// A trimmed, non-empty text member of an object, else nothing.
std::optional<std::string> text_member(const json::value* object, std::string_view name) {
  auto text = core::as_string(core::member(object, name));
  if (!text) return std::nullopt;
  std::string_view trimmed = platform::trim_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Plain header values must be visible ASCII once trimmed.
std::optional<std::string> plain_header(const HeaderList& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr) return std::nullopt;
  std::string_view trimmed = platform::trim_space(*value);
  if (trimmed.empty() || !visible_ascii(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Tests the shape only: 36 characters in groups of 8-4-4-4-12 hex digits of either case, with no
// look at the version digit.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> request_session_key(const HeaderList& headers, const json::value& body,
                                               bool responses_client) {
  if (responses_client) {
    // The turn metadata is JSON, read from the raw header value.
    if (const std::string* raw = headers.find("x-codex-turn-metadata")) {
      // A header that is not a JSON object is passed over, and the plain headers are tried next.
      if (auto metadata = core::parse_json(*raw); metadata && metadata->is_object()) {
        if (auto key = text_member(&*metadata, "thread_id")) return key;
        if (auto key = text_member(&*metadata, "session_id")) return key;
      }
    }
  } else if (auto key = plain_header(headers, "x-claude-code-session-id")) {
    return key;
  }
  constexpr std::array<std::string_view, 7> kSessionHeaders = {
      "x-codex-thread-id", "session_id", "x-session-id", "thread-id", "session-id", "x-opencode-session",
      "x-gemini-session-id"};
  // Array order is precedence: a request with both session_id and thread-id is keyed by
  // session_id, so reordering would change its key.
  for (std::string_view name : kSessionHeaders) {
    if (auto key = plain_header(headers, name)) return key;
  }
  if (responses_client) {
    const json::value* client_metadata = core::member(body, "client_metadata");
    if (auto key = text_member(client_metadata, "thread_id")) return key;
    if (auto key = text_member(client_metadata, "session_id")) return key;
  }
  const json::value* metadata = core::member(body, "metadata");
  if (auto key = text_member(metadata, "session_id")) return key;
  if (responses_client) {
    const json::value* cache_key = core::member(body, "prompt_cache_key");
    // Tested untrimmed: one space beside the UUID makes 37 characters, and the cache key is passed
    // over.
    if (cache_key != nullptr && cache_key->is_string() && is_uuid_text(cache_key->get_string())) {
      return std::string(cache_key->get_string());
    }
  } else if (metadata != nullptr && metadata->is_object()) {
    // Claude Code puts a JSON text into metadata.user_id that names its session.
    const json::value* user_id = metadata->get_object().if_contains("user_id");
    if (user_id != nullptr && user_id->is_string()) {
      // A user_id that is plain text rather than a JSON object gives no key.
      if (auto parsed = core::parse_json(user_id->get_string()); parsed && parsed->is_object()) {
        if (auto key = text_member(&*parsed, "session_id")) return key;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qv::gateway
