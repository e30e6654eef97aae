#pragma once

// Coding clients send more than the user's turns: task titles and composer
// predictions go to the same endpoint. Classification tells such auxiliary
// requests apart from conversation turns, finds the prompt that represents a
// request, and for a title request the prompt it titled and the title answered;
// the session list links each title session to the conversation it titles.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::traces {

struct TraceStore;

inline constexpr int kCaptureClassificationVersion = 1;
inline constexpr std::size_t kMaxTitleChars = 240;
inline constexpr std::int64_t kTitleHostWindowMs = 1'799'999;

// The gateway's reading of a request body's first real user prompt ("" when none):
// where it lies in the body, or in `joined` when it is made of parts.
using FirstUserPrompt = std::function<std::string_view(const boost::json::value& body, std::string& joined)>;

// `prompt_chars`, when given, cuts the "firstPrompt" it gives to that many
// characters: a caller that keeps no more is spared a copy of a long prompt.
boost::json::object classify_trace_request(const boost::json::value& record, const FirstUserPrompt& first_user_prompt,
                                           std::optional<std::size_t> prompt_chars = std::nullopt);

// The index's sessions with the statistics overlays applied and title sessions
// linked to their conversations. Takes the store with its mutex held; changes nothing.
boost::json::array list_trace_sessions(const TraceStore& store);

// Index entries copied whole to list sessions, in this process, in total: removing
// a session must copy what it removes, not the index.
std::uint64_t trace_summaries_copied();

// A session's id, conversation key and source as list_trace_sessions shows them.
// The key is null when the list shows none.
struct ListedConversation {
  std::string_view id;
  const boost::json::value* conversation_key = nullptr;
  const boost::json::value* source = nullptr;
};

// For every index session, in index order, what list_trace_sessions would show of
// its conversation, without copying any session. Valid while the index and the
// overlays stay as they are. Takes the store with its mutex held.
std::vector<ListedConversation> listed_conversations(const TraceStore& store);

// One index session with the statistics overlays applied, as the list shows it
// apart from the title links (which change no usage field).
boost::json::value listed_trace_session(const TraceStore& store, const boost::json::value& summary);

// The first session from `from` on that qualifies as the conversation `title` titles.
std::optional<std::size_t> find_title_host(const boost::json::array& sessions, std::size_t from,
                                           const boost::json::value& title);

// Texts of content parts and of assistant output items, in order.
std::vector<std::string_view> next_part_text(const boost::json::value& parts);
std::vector<std::string_view> next_content_text_part(const boost::json::value* content);
std::vector<std::string_view> next_assistant_item_text(const boost::json::value& output);
std::vector<std::string_view> next_output_text_part(const boost::json::value& output);

}  // namespace qv::traces
