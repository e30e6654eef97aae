// Our protobuf bytes judged by a protobuf library no one here wrote
// (interop.mjs reads them with @bufbuild/protobuf), and that library's bytes
// read back by our reader.
// Usage: qel-interop-cursor write <folder>   writes cursor-values.json and cursor-tool.json
//        qel-interop-cursor check <folder>   reads cursor-values-bufbuild.json

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "protocol/cursor_conversation.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace {

namespace json = boost::json;
using namespace qv::protocol;

// Every kind, nesting, keys out of byte order and in scripts beyond ASCII, and
// integers that become doubles.
constexpr std::string_view kValues[] = {
    "null",
    "true",
    "false",
    "0",
    "-17",
    "0.1",
    "1e300",
    "9007199254740993",
    R"("")",
    R"("plain")",
    R"("中文 — emoji 😀, quote \" and line\nfeed")",
    "[]",
    "{}",
    R"([1,"two",[null,[false]],{"k":{}}])",
    R"({"zeta":1,"alpha":{"b":[],"a":null},"é":"x","A":true,"":"empty key"})",
    R"({"type":"object","properties":{"path":{"type":"string","description":"Where"},"limit":{"type":"integer","minimum":1}},"required":["path"],"additionalProperties":false})",
};

// A tool with nested parameters and a description beyond ASCII, so string lengths counted in
// characters instead of bytes would show.
constexpr std::string_view kTool =
    R"({"type":"function","function":{"name":"read_file","description":"Reads a file — 读取文件.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}})";

// Two digits for each byte, plus room for the terminating zero that sodium_bin2hex writes. Three
// bytes need 7 characters, and pop_back then drops the zero to leave 6.
std::string hex(std::string_view bytes) {
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  text.pop_back();
  return text;
}

std::string unhex(std::string_view text) {
  std::string bytes(text.size() / 2, '\0');
  std::size_t length = 0;
  // With no end pointer given, sodium reports failure unless the whole text was consumed, so a
  // stray character or an odd number of digits throws instead of yielding a shortened value.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                     &length, nullptr) != 0) {
    throw std::runtime_error("not hexadecimal: " + std::string(text));
  }
  bytes.resize(length);
  return bytes;
}

// Turns a parse error into an exception that quotes the text; main catches it and exits with 1.
json::value parse(std::string_view text) {
  auto parsed = qv::core::parse_json(text);
  if (!parsed) throw std::runtime_error(parsed.error() + ": " + std::string(text));
  return *parsed;
}

// google.protobuf.Value has only doubles: the JSON a Value stands for.
json::value as_doubles(const json::value& value) {
  // Integers beyond 2^53 may lose precision here, as they do in a Value: 9007199254740993 becomes
  // 9007199254740992. Without this step the comparison in check_theirs would fail on such numbers.
  if (value.is_int64() || value.is_uint64()) return value.to_number<double>();
  if (const json::array* array = value.if_array()) {
    json::array out;
    for (const json::value& element : *array) out.push_back(as_doubles(element));
    return out;
  }
  if (const json::object* object = value.if_object()) {
    json::object out;
    for (const json::key_value_pair& member : *object) out[member.key()] = as_doubles(member.value());
    return out;
  }
  return value;
}

void write(const std::filesystem::path& path, std::string_view text) {
  // Binary mode keeps line ends as they are on every platform.
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores each encoding beside the JSON it came from, so the reader on the other side can decode
// the hex and compare without a list of its own.
void write_ours(const std::filesystem::path& dir) {
  json::array values;
  for (std::string_view text : kValues) {
    json::value value = parse(text);
    values.push_back(json::object{{"hex", hex(pb_write_value(value))}, {"json", value}});
  }
  write(dir / "cursor-values.json", qv::core::write_json(values));
  json::value tool = parse(kTool);
  write(dir / "cursor-tool.json",
        qv::core::write_json(json::object{{"hex", hex(cursor_tool_definition(tool))}, {"tool", tool}}));
}

// Goes through every case even after a mismatch, so one run reports all of them. The result
// becomes the exit code of the program: 0 when all match, otherwise 1.
int check_theirs(const std::filesystem::path& dir) {
  json::value cases = parse(read(dir / "cursor-values-bufbuild.json"));
  int failures = 0;
  for (const json::value& entry : cases.as_array()) {
    const json::value& expected = entry.at("json");
    auto value = pb_read_value(unhex(entry.at("hex").as_string()));
    std::string want = qv::core::write_json(as_doubles(expected));
    // A decoding error becomes text that cannot equal the expected JSON, so it is counted and
    // printed like any other mismatch.
    std::string got = value ? qv::core::write_json(*value) : "error: " + value.error();
    if (got == want) {
      std::printf("ok pb_read_value reads the bufbuild Value %s\n", qv::core::write_json(expected).c_str());
    } else {
      ++failures;
      std::printf("FAILED pb_read_value of the bufbuild Value %s\n  want %s\n  got  %s\n",
                  qv::core::write_json(expected).c_str(), want.c_str(), got.c_str());
    }
  }
  // An empty list would leave the failure count at zero and pass without having tested anything,
  // so it counts as a failure.
  if (cases.as_array().empty()) {
    std::puts("FAILED no bufbuild Values to read");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

// Exit codes: 2 for wrong arguments, 1 for a mismatch or an exception, 0 for success.
int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "write" && std::string_view(argv[1]) != "check")) {
    std::fputs("usage: qel-interop-cursor write|check <folder>\n", stderr);
    return 2;
  }
  try {
    std::filesystem::path dir = argv[2];
    // Returns before the folder is created, so checking a folder that does not exist ends in a
    // read error and leaves nothing behind.
    if (std::string_view(argv[1]) == "check") return check_theirs(dir);
    std::filesystem::create_directories(dir);
    write_ours(dir);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qel-interop-cursor: %s\n", error.what());
    return 1;
  }
}
