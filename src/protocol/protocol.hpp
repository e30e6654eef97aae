#pragma once

// The four model protocols the gateway speaks with clients and upstreams. A
// request's protocols are decided once, from its path and its connection, and
// carried as this value; the names are what settings, catalogs, trace records
// and diagnostics store.

#include <optional>
#include <string_view>

namespace qv::protocol {

enum class Protocol {
  responses,           // OpenAI Responses
  chat_completions,    // OpenAI Chat Completions
  anthropic_messages,  // Anthropic Messages
  gemini,              // Gemini generateContent
};

inline constexpr std::string_view kResponsesName = "responses";
inline constexpr std::string_view kChatCompletionsName = "chat-completions";
inline constexpr std::string_view kAnthropicMessagesName = "anthropic-messages";
inline constexpr std::string_view kGeminiName = "gemini";

constexpr std::string_view protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::responses:
      return kResponsesName;
    case Protocol::chat_completions:
      return kChatCompletionsName;
    case Protocol::anthropic_messages:
      return kAnthropicMessagesName;
    case Protocol::gemini:
      return kGeminiName;
  }
  return kResponsesName;
}

// The protocol a stored name stands for; nothing for a name no protocol has.
constexpr std::optional<Protocol> protocol_from_name(std::string_view name) {
  for (Protocol protocol : {Protocol::responses, Protocol::chat_completions, Protocol::anthropic_messages,
                            Protocol::gemini}) {
    if (protocol_name(protocol) == name) return protocol;
  }
  return std::nullopt;
}

}  // namespace qv::protocol
