#pragma once

// The small protobuf codec and Connect framing of the Cursor agent adapter.
//
// There is no schema and no generated code: messages are written field by field,
// in exactly the order their callers give, and read back as a flat list of
// fields that the caller picks by number. Reading is strict and bounded (ten-byte
// varints, at most 100,001 fields a message, Values at most 64 levels deep,
// frames and the buffered answer at most 32 MiB) and never reads past its input;
// every fallible call returns its value or one text, never a partial result.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::protocol {

// One field of a parsed message. The wire type is not kept: readers tell kinds
// apart by field number and payload length.
struct PbField {
  // Wire type 2: the bytes without their length; 1: the 8 raw bytes; 5: the 4
  // raw bytes; 0: empty.
  std::string payload;
  std::uint64_t number = 0;
  // The value of a wire-type-0 field, 0 for every other wire type.
  std::uint64_t varint = 0;
};

// The fields of one message in wire order; a repeated field is several entries.
using PbMessage = std::vector<PbField>;

inline constexpr std::size_t kPbMaxFields = 100'001;
inline constexpr std::size_t kPbMaxValueDepth = 64;
inline constexpr std::size_t kConnectMaxBytes = 33'554'432;

// Writers append to `buffer` and never fail.
void pb_write_varint(std::string& buffer, std::uint64_t value);
void pb_write_varint_field(std::string& buffer, std::uint64_t number, std::uint64_t value);
void pb_write_bytes_field(std::string& buffer, std::uint64_t number, std::string_view bytes);
// As pb_write_bytes_field, for a buffer built for the purpose (normally an
// encoded sub-message), which is released afterwards.
void pb_write_string_field(std::string& buffer, std::uint64_t number, std::string&& owned);

// A JSON value as an encoded google.protobuf.Value: numbers as doubles (large
// integers lose precision), object members in ascending byte order of their keys.
std::string pb_write_value(const boost::json::value& value);

// Reads one varint at `position` and moves past it.
std::expected<std::uint64_t, std::string> pb_read_varint(std::string_view bytes, std::size_t& position);
std::expected<PbMessage, std::string> pb_parse_fields(std::string_view bytes);

// The varint of the first field numbered `number`; 0 when there is none (or it
// was not sent as a varint).
std::uint64_t pb_find_varint_field(const PbMessage& message, std::uint64_t number);
// The payload of the first field numbered `number` as text, invalid UTF-8
// replaced by U+FFFD; empty when there is none.
std::string pb_find_bytes_field(const PbMessage& message, std::uint64_t number);

// A google.protobuf.Value payload as JSON. Only its first field decides the kind
// (where a protobuf oneof would keep the last). The caller starts at depth 0.
std::expected<boost::json::value, std::string> pb_read_value(std::string_view payload, std::size_t depth = 0);

// One uncompressed Connect envelope around an encoded message.
std::string connect_envelope(std::string_view message);

struct ConnectFrame {
  std::uint8_t flags = 0;
  std::string payload;
  // An end-of-stream frame carries a JSON document instead of a message.
  bool end_of_stream() const { return (flags & 0x02) != 0; }
};

// Appends a received chunk to the answer buffer, unless that would take the
// buffer past 32 MiB; then the buffer is left as it was.
std::expected<void, std::string> append_connect_chunk(std::string& buffer, std::string_view chunk);

// Removes the first complete frame from the answer buffer. Nothing means that
// more data is needed (the buffer is unchanged). Run after every appended chunk
// until it asks for more.
std::expected<std::optional<ConnectFrame>, std::string> take_connect_frame(std::string& buffer);

}  // namespace qv::protocol
