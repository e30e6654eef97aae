/*
 * Turns the raw bytes of an event stream into refresh requests and remembers how far the stream
 * was read. The reader appends each chunk to one buffer and cuts finished events off its front,
 * then parses each and asks whether it calls for a refresh. An event's id is saved apart from that
 * decision, so events that ask for nothing still move the resume point.
 */
#include "catalog/metadata_stream.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "catalog/metadata_refresh.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"

namespace qv::catalog {

namespace json = boost::json;

// Takes one event per call, so the caller repeats it until nothing comes back; an unfinished tail
// stays in the buffer for the next chunk.
std::optional<std::string> take_event_text(std::string& buffer) {
  const std::size_t lf = buffer.find("\n\n");
  const std::size_t crlf = buffer.find("\r\n\r\n");
  std::size_t end = std::string::npos;
  std::size_t separator = 0;
  // The earlier of the two separators wins, so that an event ending in the other style is not
  // swallowed into a later one. "data: a\n\ndata: b" is cut at 7, gives "data: a" and leaves
  // "data: b".
  if (lf != std::string::npos && (crlf == std::string::npos || lf < crlf)) {
    end = lf;
    separator = 2;
  } else if (crlf != std::string::npos) {
    end = crlf;
    separator = 4;
  }
  if (end == std::string::npos) return std::nullopt;
  std::string text = buffer.substr(0, end);
  buffer.erase(0, end + separator);
  return text;
}

// Unknown fields and lines without a colon are skipped, and a repeated "event" or "id" line
// replaces the earlier value.
std::optional<MetadataEvent> parse_metadata_event(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  MetadataEvent event;
  bool has_data = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      event.type = std::string(value);
    } else if (field == "data") {
      // The flag, not the text, decides on the line feed, so an empty first data line still
      // counts: "" then "x" gives "\nx".
      if (has_data) event.data += '\n';
      event.data += value;
      has_data = true;
    } else if (field == "id") {
      // An unusable id leaves the previous one standing; an empty value is accepted and clears the
      // resume point once the caller stores it.
      if (value.size() <= kEventIdLimit && value.find('\0') == std::string_view::npos) event.id = std::string(value);
    }
  }
  return event;
}

std::optional<json::value> push_request(const MetadataEvent& event) {
  if (event.type != "metadata") return std::nullopt;
  auto data = core::parse_json(event.data);
  if (!data) return std::nullopt;
  const std::vector<std::string> topics = normalize_metadata_topics(core::member_or_null(*data, "topics"));
  if (topics.empty()) return std::nullopt;
  json::array topic_list;
  for (const auto& topic : topics) topic_list.emplace_back(topic);
  // A revision that is absent or not an unsigned number becomes null and does not stop the
  // refresh.
  auto revision = core::as_unsigned(core::member(*data, "revision"));
  return json::object{{"topics", std::move(topic_list)},
                      {"revision", revision ? json::value(*revision) : json::value(nullptr)},
                      {"reason", "push"}};
}

std::string load_last_event_id(const std::filesystem::path& data_root) {
  auto text = core::read_regular_file(data_root / kStreamStateFile, core::kCap8MiB);
  if (!text || !*text) return {};
  auto parsed = core::parse_json(**text);
  if (!parsed) return {};
  auto id = core::as_string(core::member(*parsed, "lastEventId"));
  // The same limit as in parsing, since the stored text is sent back as a request header.
  if (!id || id->size() > kEventIdLimit) return {};
  return std::string(*id);
}

std::expected<void, std::string> save_last_event_id(const std::filesystem::path& data_root, std::string_view id) {
  const json::object state{{"lastEventId", id}, {"version", 1}};
  return core::write_file_guarded(data_root / kStreamStateFile, core::write_json(state));
}

bool is_visible_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

bool is_event_stream_type(std::optional<std::string_view> content_type) {
  return content_type && is_visible_header_text(*content_type) && content_type->starts_with("text/event-stream");
}

}  // namespace qv::catalog
