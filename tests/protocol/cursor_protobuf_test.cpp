/*
 * Checks the protobuf wire format, the encoding of JSON values built on it, and the splitting of
 * Connect frames from a growing buffer. The first tests pin exact bytes, limits and error texts.
 * The later ones take the messages and the stream built by the sample functions, cut them at each
 * length or change random bytes, and expect a correct beginning or one of the known errors. The
 * random engines have fixed seeds, so a failing round can be repeated.
 */
#include "protocol/cursor_protobuf.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "protocol/cursor_messages.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// Bytes from hexadecimal pairs; blanks are for reading only.
std::string bytes(std::string_view hex) {
  std::string out;
  // Minus one means that no first digit is waiting. For ac the first digit is kept as 10 and the
  // second completes 10 * 16 + 12 = 172.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits sort below letters in ASCII, so one comparison tells them apart. Letters must be
    // lowercase: a gives 10 and f gives 15.
    int digit = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  return out;
}

// For literals known to be valid JSON, since the result is used without a test.
json::value parse(std::string_view text) { return *core::parse_json(text); }

// A copy on the heap of exactly the input's size, so that the sanitizer sees any
// read past its end (a std::string keeps spare capacity behind its bytes).
class ExactBytes {
 public:
  // An empty input is fine: an array of length zero still has a valid pointer, and the view over
  // it is empty.
  explicit ExactBytes(std::string_view input) : size_(input.size()), data_(new char[input.size()]) {
    std::copy(input.begin(), input.end(), data_.get());
  }
  // The view borrows the array and is valid only as long as this object lives, which is why the
  // tests keep the object in a named variable.
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// The writer appends to its argument, so starting from an empty string leaves the encoding alone.
std::string varint(std::uint64_t value) {
  std::string out;
  pb_write_varint(out, value);
  return out;
}

TEST(CursorProtobuf, VarintsAreWrittenInBase128) {
  EXPECT_EQ(varint(0), bytes("00"));
  // The low seven bits go first: 300 is 2 * 128 + 44, so 44 with the continuation bit gives ac,
  // and 2 follows.
  EXPECT_EQ(varint(300), bytes("ac 02"));
  // Nine bytes carry 63 bits, which leaves a single bit for the tenth, hence the final 01.
  EXPECT_EQ(varint(std::numeric_limits<std::uint64_t>::max()), bytes("ff ff ff ff ff ff ff ff ff 01"));
}

TEST(CursorProtobuf, VarintsReadAtMostTenBytesAndSixtyFourBits) {
  struct Case {
    std::string_view input;
    // Holds the value when the read should succeed and the error text when it should fail; the
    // type held selects the branch in the loop.
    std::variant<std::uint64_t, std::string_view> expected;
    std::size_t end = 0;
  };
  // The tenth byte can add bit 63 and nothing else: 01 is accepted there, while 02 or a further
  // continuation bit is an overflow. Nine continued bytes with nothing behind them are truncated
  // instead, as more input could still complete them. Zero padded to ten bytes is accepted and
  // reads as 0.
  const Case cases[] = {
      {"00", std::uint64_t{0}, 1},
      {"ac 02 ff", std::uint64_t{300}, 2},
      {"ff ff ff ff ff ff ff ff ff 01", std::numeric_limits<std::uint64_t>::max(), 10},
      {"80 80 80 80 80 80 80 80 80 01", std::uint64_t{1} << 63, 10},
      {"80 80 80 80 80 80 80 80 80 00", std::uint64_t{0}, 10},
      {"ff ff ff ff ff ff ff ff ff 02", msg::kPbVarintOverflow},
      {"ff ff ff ff ff ff ff ff ff 81 00", msg::kPbVarintOverflow},
      {"80 80 80 80 80 80 80 80 80 80 00", msg::kPbVarintOverflow},
      {"", msg::kPbTruncated},
      {"80", msg::kPbTruncated},
      {"ff ff ff ff ff ff ff ff ff", msg::kPbTruncated},
  };
  for (const Case& c : cases) {
    ExactBytes input(bytes(c.input));
    std::size_t position = 0;
    auto read = pb_read_varint(input.view(), position);
    if (auto* value = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
      EXPECT_EQ(*read, *value) << c.input;
      // The position must stop right behind the varint and not at the end of the input: after ac
      // 02 ff it is 2.
      EXPECT_EQ(position, c.end) << c.input;
    } else {
      ASSERT_FALSE(read.has_value()) << c.input;
      EXPECT_EQ(read.error(), std::get<std::string_view>(c.expected)) << c.input;
    }
  }
}

// A tag is the field number times eight plus the wire type, so 08 is field 1 as a varint and 12 is
// field 2 with a length. The tag in the long row is 2^64 - 8, which gives the number 2^61 - 1.
// Field number 0 is refused, also after a valid field. An error yields no list at all, even when
// fields before it were readable.
TEST(CursorProtobuf, FieldListsKeepWireOrderAndRefuseWhatTheyCannotRead) {
  struct Case {
    std::string_view input;
    std::vector<PbField> expected;
    std::string_view error = {};
  };
  // In the last three rows the payload would start at position 11. Adding 2^64 - 11 to that wraps
  // round to 0, so the length must be rejected before the sum is trusted, whereas 2^64 - 12 gives
  // 2^64 - 1, which fits and merely lies beyond the end.
  const Case cases[] = {
      {"", {}},
      // Varint 150, bytes "hi", fixed64, fixed32, and field 1 again.
      {"08 96 01 12 02 68 69 19 01 02 03 04 05 06 07 08 25 0a 0b 0c 0d 08 00",
       {{"", 1, 150},
        {"hi", 2, 0},
        {bytes("01 02 03 04 05 06 07 08"), 3, 0},
        {bytes("0a 0b 0c 0d"), 4, 0},
        {"", 1, 0}}},
      {"f8 ff ff ff ff ff ff ff ff 01 05", {{"", (std::uint64_t{1} << 61) - 1, 5}}},
      // A group, an end-group and the two unused wire types, each after a valid field.
      {"08 01 2b", {}, msg::kPbWireTypeInvalid},
      {"08 01 2c", {}, msg::kPbWireTypeInvalid},
      {"08 01 2e", {}, msg::kPbWireTypeInvalid},
      {"08 01 2f 00", {}, msg::kPbWireTypeInvalid},
      {"00 00", {}, msg::kPbFieldInvalid},
      {"08 01 02 00", {}, msg::kPbFieldInvalid},
      {"0a 03 61 62", {}, msg::kPbTruncated},
      {"09 01 02 03 04 05 06 07", {}, msg::kPbTruncated},
      {"0d 01 02 03", {}, msg::kPbTruncated},
      {"08", {}, msg::kPbTruncated},
      {"08 ff ff ff ff ff ff ff ff ff 02", {}, msg::kPbVarintOverflow},
      // Lengths read after eleven bytes: 2^64 - 1 and 2^64 - 11 pass 64 bits, 2^64 - 12 does not.
      {"0a ff ff ff ff ff ff ff ff ff 01", {}, msg::kPbLengthOverflow},
      {"0a f5 ff ff ff ff ff ff ff ff 01", {}, msg::kPbLengthOverflow},
      {"0a f4 ff ff ff ff ff ff ff ff 01", {}, msg::kPbTruncated},
  };
  for (const Case& c : cases) {
    ExactBytes input(bytes(c.input));
    auto parsed = pb_parse_fields(input.view());
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.input;
      EXPECT_EQ(parsed.error(), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), c.expected.size()) << c.input;
    for (std::size_t index = 0; index < c.expected.size(); ++index) {
      // Number, varint and payload are all compared, so the member a wire type does not use must
      // stay at zero or empty. Fixed fields deliver their raw bytes as payload, in wire order.
      EXPECT_EQ((*parsed)[index].number, c.expected[index].number) << c.input << " #" << index;
      EXPECT_EQ((*parsed)[index].varint, c.expected[index].varint) << c.input << " #" << index;
      EXPECT_EQ((*parsed)[index].payload, c.expected[index].payload) << c.input << " #" << index;
    }
  }
}

TEST(CursorProtobuf, AMessageHoldsAtMost100001Fields) {
  std::string message;
  for (std::size_t index = 0; index < kPbMaxFields; ++index) pb_write_varint_field(message, 1, 7);
  auto parsed = pb_parse_fields(message);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The literal pins the value of kPbMaxFields, which the loop above would otherwise follow
  // silently.
  EXPECT_EQ(parsed->size(), 100'001U);
  // One field more refuses the whole message instead of cutting the list, whatever the number of
  // that field.
  pb_write_varint_field(message, 2, 0);
  auto refused = pb_parse_fields(message);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kPbFieldLimit);
}

// A lookup goes by number and kind. A field of the other kind and a missing field both give 0 or
// an empty string, so a caller cannot tell these from a field that really holds that value. Field
// 3 occurs twice and yields 4, its first value.
TEST(CursorProtobuf, LookupsTakeTheFirstFieldOfTheirKind) {
  std::string message;
  pb_write_bytes_field(message, 1, "text");
  pb_write_varint_field(message, 2, 9);
  pb_write_varint_field(message, 3, 4);
  pb_write_varint_field(message, 3, 5);
  pb_write_bytes_field(message, 4, "\x61\xff\x62");
  auto parsed = pb_parse_fields(message);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(pb_find_varint_field(*parsed, 1), 0U) << "a length-delimited field has no varint";
  EXPECT_EQ(pb_find_varint_field(*parsed, 3), 4U);
  EXPECT_EQ(pb_find_varint_field(*parsed, 8), 0U);
  EXPECT_EQ(pb_find_bytes_field(*parsed, 1), "text");
  EXPECT_EQ(pb_find_bytes_field(*parsed, 2), "") << "a varint field has no bytes";
  // The stray byte ff is replaced by U+FFFD on lookup. The literal is split because b is a
  // hexadecimal digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(pb_find_bytes_field(*parsed, 4), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(pb_find_bytes_field(*parsed, 8), "");
}

// The kind of a value is its field number: 1 null, 2 number, 3 string, 4 bool, 5 object, 6 list.
// In the first check entry a takes 2 + 15 bytes and entry b 2 + 14, together 33, which is the
// length 21 in hexadecimal.
TEST(CursorProtobuf, ValuesAreWrittenWithSortedMembersAndDoubleNumbers) {
  // Struct{"a": List[true, null], "b": 1.0}: member "a" first, 1 as the double 1.0 under tag 0x11.
  EXPECT_EQ(pb_write_value(parse(R"({"b":1,"a":[true,null]})")),
            bytes("2a 21"
                  " 0a 0f 0a 01 61 12 0a 32 08 0a 02 20 01 0a 02 08 00"
                  " 0a 0e 0a 01 62 12 09 11 00 00 00 00 00 00 f0 3f"));
  EXPECT_EQ(pb_write_value(json::value(nullptr)), bytes("08 00"));
  EXPECT_EQ(pb_write_value(json::value(false)), bytes("20 00"));
  // The length counts bytes, not characters: é takes two.
  EXPECT_EQ(pb_write_value(json::value("é")), bytes("1a 02 c3 a9"));
  EXPECT_EQ(pb_write_value(json::value(-2)), bytes("11 00 00 00 00 00 00 00 c0"));
  // A double has no room for all 64 bits, so 2^64 - 1 is rounded to 2^64.
  EXPECT_EQ(pb_write_value(json::value(std::numeric_limits<std::uint64_t>::max())),
            bytes("11 00 00 00 00 00 00 f0 43"));
  // Empty containers still write their tag and a zero length; with no bytes at all they would read
  // back as null.
  EXPECT_EQ(pb_write_value(json::array()), bytes("32 00"));
  EXPECT_EQ(pb_write_value(json::object()), bytes("2a 00"));
}

// Wraps a payload as one field with a length. Number 5 turns struct entries into an object value,
// 6 turns items into a list value, and 1 makes a single entry or item.
std::string value_field(std::uint64_t number, std::string_view payload) {
  std::string out;
  pb_write_bytes_field(out, number, payload);
  return out;
}

// Without a value, field 2 is left out altogether, which differs on the wire from an encoded null,
// 08 00. The entry comes back already wrapped as field 1, so several can simply be concatenated.
std::string struct_entry(std::string_view key, std::optional<std::string> value) {
  std::string entry;
  pb_write_bytes_field(entry, 1, key);
  if (value) pb_write_bytes_field(entry, 2, *value);
  return value_field(1, entry);
}

// The first field alone decides the kind: with a string and a bool present, whichever comes first
// wins. An unknown number in that place is an error, whereas unknown fields inside a struct or a
// list are skipped.
TEST(CursorProtobuf, ValuesAreReadByTheirFirstField) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view expected_json;
    std::string_view error = {};
  };
  // Neither NaN nor infinity can be written in JSON, so both must read as null and not as an
  // error.
  const std::string nan_value = bytes("11 00 00 00 00 00 00 f8 7f");
  const std::string infinity = bytes("11 00 00 00 00 00 00 f0 7f");
  // A number must be a fixed64; as a varint or in four bytes it is refused. For a bool any varint
  // other than zero is true, as 2 shows. Repeated keys keep the later entry, and an entry lacking
  // its value becomes null.
  const Case cases[] = {
      {"empty payload", "", "null"},
      {"null", bytes("08 00"), "null"},
      {"number", bytes("11 00 00 00 00 00 00 f8 3f"), "1.5"},
      {"number not a finite double", nan_value, "null"},
      {"infinity", infinity, "null"},
      {"number sent as varint", bytes("10 01"), "", msg::kPbValueNumberInvalid},
      {"number of four bytes", bytes("15 00 00 80 3f"), "", msg::kPbValueNumberInvalid},
      {"string before bool", bytes("1a 01 78 20 01"), R"("x")"},
      {"bool before string", bytes("20 01 1a 01 78"), "true"},
      {"bool", bytes("20 02"), "true"},
      {"entry without value", value_field(5, struct_entry("k", std::nullopt)), R"({"k":null})"},
      {"later entry replaces", value_field(5, struct_entry("k", bytes("20 00")) + struct_entry("k", bytes("20 01"))),
       R"({"k":true})"},
      {"entry without key", value_field(5, struct_entry("", bytes("08 00"))), R"({"":null})"},
      {"other struct fields skipped", value_field(5, bytes("10 05") + struct_entry("a", bytes("1a 00"))),
       R"({"a":""})"},
      {"list skips other fields", value_field(6, value_field(1, bytes("20 01")) + bytes("10 05")), "[true]"},
      {"entry error ends the read", value_field(5, struct_entry("a", bytes("10 01"))), "",
       msg::kPbValueNumberInvalid},
      {"unknown kind", bytes("38 00"), "", msg::kPbValueKindInvalid},
      {"broken payload", bytes("1a 05 61"), "", msg::kPbTruncated},
  };
  for (const Case& c : cases) {
    ExactBytes input(c.input);
    auto read = pb_read_value(input.view());
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(core::write_json(*read), c.expected_json) << c.name;
    }
  }
}

TEST(CursorProtobuf, AStringValueMustBeUtf8AndTheErrorNamesTheBytes) {
  // The byte c3 opens a sequence of two bytes, but 28 cannot continue it. The position in the
  // error counts from the start of the string, so it is 2, after ab, and not the offset in the
  // message.
  auto read = pb_read_value(bytes("1a 04 61 62 c3 28"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), std::string(msg::kPbValueStringInvalidPrefix) + "2" + msg::kPbValueStringInvalidMiddle +
                              "0xC3" + msg::kPbValueStringInvalidSuffix);
}

// The round trip is not the identity on the text: numbers pass through a double, so 0 returns as
// 0.0, and object members return sorted. The expected side is therefore spelled out separately.
TEST(CursorProtobuf, WrittenValuesReadBackAsTheSameJson) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"object","properties":{"path":{"type":"string"},"n":{"minimum":0}},"required":["path"]})",
       R"({"properties":{"n":{"minimum":0.0},"path":{"type":"string"}},"required":["path"],"type":"object"})"},
      {R"([1,-0.5,1e300,"中文",false,null,[],{}])", R"([1.0,-0.5,1e300,"中文",false,null,[],{}])"},
      {R"("")", R"("")"},
  };
  for (auto [input, expected] : cases) {
    auto read = pb_read_value(pb_write_value(parse(input)));
    ASSERT_TRUE(read.has_value()) << input << ": " << read.error();
    EXPECT_EQ(core::write_json(*read), expected) << input;
  }
}

TEST(CursorProtobuf, ValuesNestAtMost64Deep) {
  auto nested = [](std::size_t depth) {
    json::value value = 1;
    // Each pass makes the previous value the sole element of a new array, so depth counts the
    // arrays around the innermost 1. The writer has no trouble with 65; the limit is the reader's.
    for (std::size_t level = 0; level < depth; ++level) value = json::array{std::move(value)};
    return pb_write_value(value);
  };
  EXPECT_TRUE(pb_read_value(nested(64)).has_value());
  auto refused = pb_read_value(nested(65));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kPbValueTooDeep);
}

std::string frame(std::uint8_t flags, std::string_view payload) {
  std::string out = connect_envelope(payload);
  // The flags are the first byte of an envelope. Overwriting it gives compressed or final frames
  // whose length stays correct.
  out[0] = static_cast<char>(flags);
  return out;
}

TEST(CursorConnect, EnvelopesCarryFlagZeroAndABigEndianLength) {
  EXPECT_EQ(connect_envelope("ab"), bytes("00 00 00 00 02 61 62"));
  // 300 is 1 * 256 + 44, hence 01 2c with the high byte first.
  EXPECT_EQ(connect_envelope(std::string(300, 'x')).substr(0, 5), bytes("00 00 00 01 2c"));
}

TEST(CursorConnect, TheSplitterTakesWholeFramesAndKeepsTheRest) {
  // Two whole frames and three bytes of a header that needs five.
  std::string buffer = frame(0, "one") + frame(2, R"({"error":{}})") + bytes("00 00 00");
  auto first = take_connect_frame(buffer);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->payload, "one");
  EXPECT_FALSE((*first)->end_of_stream());
  // Each successful call has removed its frame from the buffer, so the same call now meets the
  // next one.
  auto second = take_connect_frame(buffer);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->payload, R"({"error":{}})");
  EXPECT_TRUE((*second)->end_of_stream());
  // The outer result reports errors and the inner optional whether a frame was complete. Too few
  // bytes is not an error, and they must stay in the buffer for the next chunk to extend.
  auto more = take_connect_frame(buffer);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(more->has_value());
  EXPECT_EQ(buffer, bytes("00 00 00"));
}

TEST(CursorConnect, FramesAreBoundedAndNeverCompressed) {
  // A header alone, announcing 0x02000000 bytes. The limit itself is allowed, so the splitter
  // waits for the payload.
  std::string at_limit = bytes("00 02 00 00 00");
  auto waiting = take_connect_frame(at_limit);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value()) << "33,554,432 bytes may still come";

  // One byte over the limit is refused from the header alone, before any payload has been
  // buffered.
  std::string over = bytes("00 02 00 00 01");
  auto too_large = take_connect_frame(over);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), msg::kConnectFrameTooLarge);

  // Bit 0 marks compression and bit 1 the end of the stream; 03 has both, and compression must be
  // refused there too.
  for (std::uint8_t flags : {0x01, 0x03}) {
    std::string compressed = frame(flags, "x");
    auto refused = take_connect_frame(compressed);
    ASSERT_FALSE(refused.has_value()) << int{flags};
    EXPECT_EQ(refused.error(), msg::kConnectCompressedFrame) << int{flags};
  }
}

TEST(CursorConnect, TheBufferedAnswerStaysWithin32MiB) {
  // Two bytes short of the limit, so the first chunk fills the buffer exactly and the next byte is
  // one too many.
  std::string buffer(kConnectMaxBytes - 2, 'x');
  EXPECT_TRUE(append_connect_chunk(buffer, "ab").has_value());
  EXPECT_EQ(buffer.size(), kConnectMaxBytes);
  auto refused = append_connect_chunk(buffer, "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kConnectAnswerTooLarge);
  // A refused chunk must leave the buffer as it was, without a part of the chunk appended.
  EXPECT_EQ(buffer.size(), kConnectMaxBytes);
}

// Messages of every wire type, nesting and repetition, for the cut and mutation tests.
std::vector<std::string> sample_messages() {
  std::string nested;
  pb_write_bytes_field(nested, 1, "inner");
  pb_write_varint_field(nested, 2, 1ULL << 40);
  std::string message;
  pb_write_varint_field(message, 1, 300);
  pb_write_string_field(message, 2, std::move(nested));
  // Field 3 as a fixed64 and field 4 as a fixed32, written out as bytes.
  message += bytes("19 01 02 03 04 05 06 07 08 25 0a 0b 0c 0d");
  // The tag is 2000 * 8 + 2 = 16,002 and the length 200, so both need two bytes and a cut can fall
  // inside either.
  pb_write_bytes_field(message, 2000, std::string(200, 'z'));
  pb_write_varint_field(message, 1, std::numeric_limits<std::uint64_t>::max());
  return {message, pb_write_value(parse(R"({"b":[1,"x",{"c":null}],"a":true})")),
          pb_write_value(parse(R"([[["deep"]],-7.25,{}])"))};
}

std::string sample_stream() {
  // Includes a frame with an empty payload, which must still count as a frame and not as a request
  // for more input.
  return frame(0, sample_messages()[0]) + frame(0, "") + frame(0, sample_messages()[1]) +
         frame(2, R"({"metadata":{}})");
}

TEST(CursorProtobufCuts, EveryPrefixOfAMessageParsesToAPrefixOrIsTruncated) {
  for (const std::string& message : sample_messages()) {
    auto whole = pb_parse_fields(message);
    ASSERT_TRUE(whole.has_value());
    // The full length is included. A cut between two fields gives a shorter but valid list; a cut
    // inside a field must be reported as truncated and never as another error.
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
      ExactBytes prefix(std::string_view(message).substr(0, cut));
      auto parsed = pb_parse_fields(prefix.view());
      if (!parsed) {
        EXPECT_EQ(parsed.error(), msg::kPbTruncated) << "cut " << cut;
        continue;
      }
      // Keeps the index within the whole list in the loop below.
      ASSERT_LE(parsed->size(), whole->size()) << "cut " << cut;
      for (std::size_t index = 0; index < parsed->size(); ++index) {
        EXPECT_EQ((*parsed)[index].number, (*whole)[index].number) << "cut " << cut;
        EXPECT_EQ((*parsed)[index].varint, (*whole)[index].varint) << "cut " << cut;
        EXPECT_EQ((*parsed)[index].payload, (*whole)[index].payload) << "cut " << cut;
      }
    }
  }
}

TEST(CursorProtobufCuts, EveryPrefixOfAValueIsNullWholeOrTruncated) {
  const std::vector<std::string> samples = sample_messages();
  for (const std::string& value : {samples[1], samples[2]}) {
    ASSERT_TRUE(pb_read_value(value).has_value());
    // A sample is one outer field whose length covers everything after it, so any cut but 0 breaks
    // that field. Nothing at all is a valid value, null. The full length is left out here because
    // the line above has read it.
    for (std::size_t cut = 0; cut < value.size(); ++cut) {
      ExactBytes prefix(std::string_view(value).substr(0, cut));
      auto read = pb_read_value(prefix.view());
      if (cut == 0) {
        EXPECT_TRUE(read.has_value() && read->is_null());
      } else {
        ASSERT_FALSE(read.has_value()) << "cut " << cut;
        EXPECT_EQ(read.error(), msg::kPbTruncated) << "cut " << cut;
      }
    }
  }
}

TEST(CursorProtobufCuts, EveryPrefixOfAFrameStreamGivesWholeFramesThenAsksForMore) {
  const std::string stream = sample_stream();
  std::vector<std::string> payloads;
  // The uncut stream supplies the payloads against which the cut ones are compared.
  std::string all = stream;
  while (true) {
    auto taken = take_connect_frame(all);
    ASSERT_TRUE(taken.has_value());
    if (!taken->has_value()) break;
    payloads.push_back((*taken)->payload);
  }
  ASSERT_EQ(payloads.size(), 4U);
  EXPECT_TRUE(all.empty());

  std::mt19937 random(20261214);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // The prefix arrives in chunks of random sizes, split after each one.
    std::string buffer;
    std::size_t taken_count = 0;
    std::size_t at = 0;
    while (at < cut) {
      // One to 40 bytes, but never past the cut, so headers and payloads get split at changing
      // places.
      std::size_t chunk = std::min<std::size_t>(cut - at, 1 + random() % 40);
      ASSERT_TRUE(append_connect_chunk(buffer, std::string_view(stream).substr(at, chunk)).has_value());
      at += chunk;
      // Drained after each chunk, since one chunk can complete several frames or none.
      while (true) {
        auto taken = take_connect_frame(buffer);
        ASSERT_TRUE(taken.has_value()) << "cut " << cut << ": " << taken.error();
        if (!taken->has_value()) break;
        // Stops before the index below could leave the list if a frame too many came out.
        ASSERT_LT(taken_count, payloads.size());
        EXPECT_EQ((*taken)->payload, payloads[taken_count]) << "cut " << cut;
        ++taken_count;
      }
    }
    // The count is checked for the full stream only. At shorter cuts the loop has shown that the
    // frames taken are the first ones, in order.
    if (cut == stream.size()) {
      EXPECT_EQ(taken_count, payloads.size());
    }
  }
}

// Reads a message as deep as it goes: every length-delimited payload is tried
// as a message and as a Value, as the adapter's readers would.
void read_everything(std::string_view input, int depth) {
  // Errors with a fixed text. The one for invalid strings carries a position and a byte, so it is
  // recognised below by its beginning.
  static const std::set<std::string_view> known = {
      msg::kPbTruncated,     msg::kPbVarintOverflow,   msg::kPbFieldLimit,         msg::kPbFieldInvalid,
      msg::kPbWireTypeInvalid, msg::kPbLengthOverflow, msg::kPbValueTooDeep,       msg::kPbValueNumberInvalid,
      msg::kPbValueKindInvalid};
  ExactBytes exact(input);
  auto value = pb_read_value(exact.view());
  // A failure here does not end the read, as bytes that are no value can still be a valid list of
  // fields.
  if (!value) {
    EXPECT_TRUE(known.contains(value.error()) || value.error().starts_with(msg::kPbValueStringInvalidPrefix))
        << value.error();
  }
  auto parsed = pb_parse_fields(exact.view());
  if (!parsed) {
    EXPECT_TRUE(known.contains(parsed.error())) << parsed.error();
    return;
  }
  (void)pb_find_bytes_field(*parsed, 1);
  // Bounds the recursion: with depth 3 the input and three levels of payloads below it are read.
  if (depth == 0) return;
  for (const PbField& field : *parsed) {
    if (!field.payload.empty()) read_everything(field.payload, depth - 1);
  }
}

// The sole expectations are that errors are known ones. Reads outside the input are caught by the
// sanitizer, because read_everything copies its bytes into an ExactBytes at each level.
TEST(CursorProtobufMutations, ChangedBytesNeverReadOutsideTheInput) {
  std::mt19937 random(56);
  const std::vector<std::string> samples = sample_messages();
  for (int round = 0; round < 3000; ++round) {
    std::string input = samples[random() % samples.size()];
    // One to four changes; few enough that much of the structure survives and the readers get past
    // the first bytes.
    for (unsigned change = 1 + random() % 4; change > 0; --change) {
      input[random() % input.size()] = static_cast<char>(random() & 0xFF);
    }
    // About a quarter of the rounds also shorten the input, to any length from 0 up to the full
    // one.
    if (random() % 4 == 0) input.resize(random() % (input.size() + 1));
    read_everything(input, 3);
  }
}

TEST(CursorProtobufMutations, ChangedFrameStreamsEndInFramesOrOneError) {
  std::mt19937 random(5656);
  const std::string stream = sample_stream();
  for (int round = 0; round < 3000; ++round) {
    std::string buffer = stream;
    for (unsigned change = 1 + random() % 3; change > 0; --change) {
      buffer[random() % buffer.size()] = static_cast<char>(random() & 0xFF);
    }
    // The stream has four frames, but a changed length can make the splitter find others inside a
    // payload, so the number of turns is capped. A round ends sooner with an error or when more
    // input is wanted.
    for (int frames = 0; frames < 10; ++frames) {
      auto taken = take_connect_frame(buffer);
      if (!taken) {
        EXPECT_TRUE(taken.error() == msg::kConnectFrameTooLarge || taken.error() == msg::kConnectCompressedFrame)
            << taken.error();
        break;
      }
      if (!taken->has_value()) break;
      // The payload of a final frame is JSON and not protobuf, so it is not passed to the protobuf
      // readers.
      if (!(*taken)->end_of_stream()) read_everything((*taken)->payload, 2);
    }
  }
}

}  // namespace
}  // namespace qv::protocol
