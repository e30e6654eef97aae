/*
 * Writes and reads protobuf messages without a schema and wraps them in Connect frames. A nested
 * message is first encoded into a string of its own, because its length has to stand before its
 * bytes. Reading goes one level at a time: pb_parse_fields splits a message into fields, and
 * pb_read_value calls it again on the payloads of structs and lists. For the answer stream,
 * append_connect_chunk fills a buffer that take_connect_frame empties from the front. The
 * functions share no state beyond the buffers and positions their callers pass in.
 */
#include "protocol/cursor_protobuf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "protocol/cursor_messages.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

constexpr std::uint64_t kWireVarint = 0;
constexpr std::uint64_t kWireFixed64 = 1;
constexpr std::uint64_t kWireBytes = 2;
constexpr std::uint64_t kWireFixed32 = 5;

// The field numbers of the kinds in google.protobuf.Value. write_value and pb_read_value both rely
// on them, so they must stay in step.
constexpr std::uint64_t kValueNull = 1;
constexpr std::uint64_t kValueNumber = 2;
constexpr std::uint64_t kValueString = 3;
constexpr std::uint64_t kValueBool = 4;
constexpr std::uint64_t kValueStruct = 5;
constexpr std::uint64_t kValueList = 6;

// The low three bits hold the wire type and the rest the field number: field 3 with wire type 2
// gives 3 * 8 + 2 = 26, the byte 0x1A.
void write_tag(std::string& buffer, std::uint64_t number, std::uint64_t wire_type) {
  pb_write_varint(buffer, (number << 3) | wire_type);
}

void write_double_field(std::string& buffer, std::uint64_t number, double value) {
  write_tag(buffer, number, kWireFixed64);
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting gives little-endian bytes whatever the byte order of the host. 1.0 has the bits
  // 0x3FF0000000000000 and is written as six 00 bytes, then F0 and 3F.
  for (int byte = 0; byte < 8; ++byte) buffer += static_cast<char>((bits >> (8 * byte)) & 0xFF);
}

// Appends exactly one field, whose number tells the kind. Arrays and objects recurse, with each
// child built in its own string before its length is written.
void write_value(std::string& buffer, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      pb_write_varint_field(buffer, kValueNull, 0);
      break;
    case json::kind::bool_:
      pb_write_varint_field(buffer, kValueBool, value.get_bool() ? 1 : 0);
      break;
    case json::kind::int64:
      write_double_field(buffer, kValueNumber, static_cast<double>(value.get_int64()));
      break;
    case json::kind::uint64:
      write_double_field(buffer, kValueNumber, static_cast<double>(value.get_uint64()));
      break;
    case json::kind::double_:
      write_double_field(buffer, kValueNumber, value.get_double());
      break;
    case json::kind::string:
      pb_write_bytes_field(buffer, kValueString, value.get_string());
      break;
    case json::kind::array: {
      std::string list;
      for (const json::value& element : value.get_array()) {
        std::string encoded;
        write_value(encoded, element);
        pb_write_string_field(list, 1, std::move(encoded));
      }
      // Written for an empty array too: the zero-length field 6 is what makes the reader return an
      // empty list and not null.
      pb_write_string_field(buffer, kValueList, std::move(list));
      break;
    }
    case json::kind::object: {
      const json::object& object = value.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(object.size());
      for (const json::key_value_pair& member : object) members.push_back(&member);
      // Sorting pointers leaves the object untouched and makes the bytes independent of the order
      // in which members were inserted.
      std::ranges::sort(members, {}, [](const json::key_value_pair* member) { return member->key(); });
      std::string fields;
      for (const json::key_value_pair* member : members) {
        // A struct is a protobuf map: one field 1 per member, each an entry with the key in field
        // 1 and the value in field 2.
        std::string entry;
        pb_write_bytes_field(entry, 1, member->key());
        std::string encoded;
        write_value(encoded, member->value());
        pb_write_string_field(entry, 2, std::move(encoded));
        pb_write_string_field(fields, 1, std::move(entry));
      }
      pb_write_string_field(buffer, kValueStruct, std::move(fields));
      break;
    }
  }
}

// Whether `size` more bytes are there from `position`; false also when the sum
// would not fit.
bool fits(std::string_view bytes, std::size_t position, std::uint64_t size) {
  // The first test keeps the subtraction from wrapping. position + size is never formed, so a size
  // close to 2^64 cannot wrap round to a small sum and pass.
  return position <= bytes.size() && size <= bytes.size() - position;
}

// `offset` must lie inside `text`. The byte there is taken whatever it is, then up to three
// continuation bytes: E4 BD followed by "A" is shown as "0xE4 0xBD".
std::string invalid_string_text(std::string_view text, std::size_t offset) {
  // The sequence that breaks off: its lead byte and the continuation bytes after it.
  std::size_t end = offset + 1;
  while (end < text.size() && end - offset < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  std::string hex;
  for (std::size_t at = offset; at < end; ++at) {
    if (!hex.empty()) hex += ' ';
    hex += fmt::format("0x{:02X}", static_cast<unsigned char>(text[at]));
  }
  return fmt::format("{}{}{}{}{}", msg::kPbValueStringInvalidPrefix, offset, msg::kPbValueStringInvalidMiddle, hex,
                     msg::kPbValueStringInvalidSuffix);
}

}  // namespace

// Seven bits a byte, lowest group first, with the top bit set while more follow. 300 becomes AC
// 02; 0 still takes one byte, 00.
void pb_write_varint(std::string& buffer, std::uint64_t value) {
  while (value > 127) {
    buffer += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buffer += static_cast<char>(value);
}

void pb_write_varint_field(std::string& buffer, std::uint64_t number, std::uint64_t value) {
  write_tag(buffer, number, kWireVarint);
  pb_write_varint(buffer, value);
}

void pb_write_bytes_field(std::string& buffer, std::uint64_t number, std::string_view bytes) {
  write_tag(buffer, number, kWireBytes);
  pb_write_varint(buffer, bytes.size());
  buffer.append(bytes);
}

void pb_write_string_field(std::string& buffer, std::uint64_t number, std::string&& owned) {
  // The rvalue reference moves nothing by itself. This local takes over the contents, so their
  // memory is released on return and not when the caller's variable goes out of scope.
  std::string released = std::move(owned);
  pb_write_bytes_field(buffer, number, released);
}

std::string pb_write_value(const json::value& value) {
  std::string buffer;
  write_value(buffer, value);
  return buffer;
}

// On failure `position` may already have moved past some bytes of the varint, so a caller must
// give up and not go on from there.
std::expected<std::uint64_t, std::string> pb_read_varint(std::string_view bytes, std::size_t& position) {
  std::uint64_t result = 0;
  for (unsigned index = 0; index < 10; ++index) {
    if (position >= bytes.size()) return std::unexpected(msg::kPbTruncated);
    auto byte = static_cast<unsigned char>(bytes[position]);
    // Only the top bit of a 64-bit value is left for the tenth byte.
    if (index == 9 && byte > 1) return std::unexpected(msg::kPbVarintOverflow);
    ++position;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) return result;
  }
  return std::unexpected(msg::kPbVarintOverflow);
}

std::expected<PbMessage, std::string> pb_parse_fields(std::string_view bytes) {
  PbMessage fields;
  std::size_t position = 0;
  while (position < bytes.size()) {
    auto tag = pb_read_varint(bytes, position);
    if (!tag) return std::unexpected(tag.error());
    // Tested before the new field is added, so a message with exactly kPbMaxFields fields passes
    // and one more is refused.
    if (fields.size() >= kPbMaxFields) return std::unexpected(msg::kPbFieldLimit);
    // A tag below 8 means field number 0, which protobuf does not allow.
    if (*tag < 8) return std::unexpected(msg::kPbFieldInvalid);
    PbField field;
    field.number = *tag >> 3;
    // Stays 0 for a varint, whose value has already been read; the shared code below then assigns
    // an empty payload and does not move on.
    std::uint64_t size = 0;
    switch (*tag & 7) {
      case kWireVarint: {
        auto value = pb_read_varint(bytes, position);
        if (!value) return std::unexpected(value.error());
        field.varint = *value;
        break;
      }
      case kWireFixed64:
        size = 8;
        break;
      case kWireBytes: {
        auto length = pb_read_varint(bytes, position);
        if (!length) return std::unexpected(length.error());
        // Only a length whose end would not fit in 64 bits gets the overflow text. One that merely
        // runs past the input is reported as truncated by the check below.
        if (*length > std::numeric_limits<std::uint64_t>::max() - position) {
          return std::unexpected(msg::kPbLengthOverflow);
        }
        size = *length;
        break;
      }
      case kWireFixed32:
        size = 4;
        break;
      // Wire types 3 and 4, protobuf's old groups, end up here together with the undefined 6 and
      // 7.
      default:
        return std::unexpected(msg::kPbWireTypeInvalid);
    }
    if (!fits(bytes, position, size)) return std::unexpected(msg::kPbTruncated);
    field.payload.assign(bytes.substr(position, static_cast<std::size_t>(size)));
    position += static_cast<std::size_t>(size);
    fields.push_back(std::move(field));
  }
  return fields;
}

std::uint64_t pb_find_varint_field(const PbMessage& message, std::uint64_t number) {
  auto found = std::ranges::find(message, number, &PbField::number);
  return found == message.end() ? 0 : found->varint;
}

std::string pb_find_bytes_field(const PbMessage& message, std::uint64_t number) {
  auto found = std::ranges::find(message, number, &PbField::number);
  return found == message.end() ? std::string() : core::replace_invalid_utf8(found->payload);
}

std::expected<json::value, std::string> pb_read_value(std::string_view payload, std::size_t depth) {
  // The outermost value has depth 0 and each list or struct adds one, so depth 64 is still read
  // and 65 refused. This bounds the recursion on nested input.
  if (depth > kPbMaxValueDepth) return std::unexpected(msg::kPbValueTooDeep);
  auto fields = pb_parse_fields(payload);
  if (!fields) return std::unexpected(fields.error());
  if (fields->empty()) return json::value(nullptr);
  const PbField& first = fields->front();
  switch (first.number) {
    case kValueNull:
      return json::value(nullptr);
    case kValueNumber: {
      // A number field sent as a varint has an empty payload and a fixed32 one has four bytes;
      // both are refused here before eight bytes are read.
      if (first.payload.size() != 8) return std::unexpected(msg::kPbValueNumberInvalid);
      std::uint64_t bits = 0;
      for (int byte = 0; byte < 8; ++byte) {
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(first.payload[byte])) << (8 * byte);
      }
      double number = std::bit_cast<double>(bits);
      // JSON has no NaN or infinity, so these become null and do not fail the whole value.
      if (!std::isfinite(number)) return json::value(nullptr);
      return json::value(number);
    }
    case kValueString:
      // String values are strict about UTF-8, whereas struct keys go through pb_find_bytes_field,
      // which replaces invalid bytes.
      if (auto invalid = core::first_invalid_utf8(first.payload)) {
        return std::unexpected(invalid_string_text(first.payload, *invalid));
      }
      return json::value(json::string(first.payload));
    case kValueBool:
      return json::value(first.varint != 0);
    case kValueStruct: {
      auto entries = pb_parse_fields(first.payload);
      if (!entries) return std::unexpected(entries.error());
      json::object object;
      for (const PbField& entry_field : *entries) {
        if (entry_field.number != 1) continue;
        auto entry = pb_parse_fields(entry_field.payload);
        if (!entry) return std::unexpected(entry.error());
        std::string key = pb_find_bytes_field(*entry, 1);
        auto value_field = std::ranges::find(*entry, std::uint64_t{2}, &PbField::number);
        // Stays null when the entry has no value field.
        json::value value;
        if (value_field != entry->end()) {
          auto read = pb_read_value(value_field->payload, depth + 1);
          if (!read) return std::unexpected(read.error());
          value = std::move(*read);
        }
        // A repeated key overwrites the earlier value, so the last entry wins. An entry without a
        // key is stored under the empty key.
        object[key] = std::move(value);
      }
      return json::value(std::move(object));
    }
    case kValueList: {
      auto elements = pb_parse_fields(first.payload);
      if (!elements) return std::unexpected(elements.error());
      json::array array;
      for (const PbField& element : *elements) {
        if (element.number != 1) continue;
        auto read = pb_read_value(element.payload, depth + 1);
        if (!read) return std::unexpected(read.error());
        array.push_back(std::move(*read));
      }
      return json::value(std::move(array));
    }
    default:
      return std::unexpected(msg::kPbValueKindInvalid);
  }
}

// Five header bytes come first: a zero flags byte, then the length with its highest byte first. A
// 300-byte message starts with 00 00 00 01 2C.
std::string connect_envelope(std::string_view message) {
  std::string envelope;
  envelope.reserve(message.size() + 5);
  envelope += '\0';
  const auto length = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) envelope += static_cast<char>((length >> shift) & 0xFF);
  envelope.append(message);
  return envelope;
}

std::expected<void, std::string> append_connect_chunk(std::string& buffer, std::string_view chunk) {
  // The first test keeps the subtraction from wrapping. What counts is the data waiting in the
  // buffer; frames already taken out no longer do.
  if (buffer.size() > kConnectMaxBytes || chunk.size() > kConnectMaxBytes - buffer.size()) {
    return std::unexpected(msg::kConnectAnswerTooLarge);
  }
  buffer.append(chunk);
  return {};
}

std::expected<std::optional<ConnectFrame>, std::string> take_connect_frame(std::string& buffer) {
  if (buffer.size() < 5) return std::optional<ConnectFrame>();
  std::uint32_t length = 0;
  for (std::size_t at = 1; at < 5; ++at) length = (length << 8) | static_cast<unsigned char>(buffer[at]);
  // Checked as soon as the header is there, so an oversized frame fails at once and the caller
  // does not go on collecting its payload.
  if (length > kConnectMaxBytes) return std::unexpected(msg::kConnectFrameTooLarge);
  if (buffer.size() - 5 < length) return std::optional<ConnectFrame>();
  ConnectFrame frame;
  frame.flags = static_cast<std::uint8_t>(buffer[0]);
  frame.payload.assign(buffer, 5, length);
  // The frame leaves the buffer before its compression flag is tested, so a refused compressed
  // frame is gone as well.
  buffer.erase(0, std::size_t{length} + 5);
  if ((frame.flags & 0x01) != 0) return std::unexpected(msg::kConnectCompressedFrame);
  return std::optional<ConnectFrame>(std::move(frame));
}

}  // namespace qv::protocol
