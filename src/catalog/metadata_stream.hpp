#pragma once

// The metadata event stream as the scheduler reads it: server-sent events cut
// from a growing buffer, the refresh request a "metadata" event asks for, and the
// identifier of the last event, kept in metadata-stream-state.json so that a new
// connection resumes where the last one stopped.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::catalog {

inline constexpr std::string_view kStreamStateFile = "metadata-stream-state.json";
inline constexpr std::size_t kStreamBufferLimit = 512 * 1024;
inline constexpr std::size_t kEventIdLimit = 256;

struct MetadataEvent {
  std::string type = "message";
  std::string data;               // the data lines joined with line feeds
  std::optional<std::string> id;  // absent when no usable "id" line came
};

// Removes the first complete event (up to its blank line) from the front of the
// buffer and gives its text without the blank line; nothing while none is complete.
std::optional<std::string> take_event_text(std::string& buffer);

// Nothing for an event that is not UTF-8.
std::optional<MetadataEvent> parse_metadata_event(std::string_view text);

// The "push" request of a metadata event, or nothing for an event that asks for no refresh.
std::optional<boost::json::value> push_request(const MetadataEvent& event);

// The stored identifier; empty when the file is missing, damaged or holds none.
std::string load_last_event_id(const std::filesystem::path& data_root);
std::expected<void, std::string> save_last_event_id(const std::filesystem::path& data_root, std::string_view id);

// Header text as HTTP allows it to be read: visible ASCII, spaces and tabs.
bool is_visible_header_text(std::string_view text);

// Whether an event-stream answer's content type is acceptable.
bool is_event_stream_type(std::optional<std::string_view> content_type);

}  // namespace qv::catalog
