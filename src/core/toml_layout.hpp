#pragma once

// The concrete syntax of a TOML document, shared inside src/core by its reader
// (toml_parser), its printing and look-ups (toml_document) and its layout-keeping
// edits (toml_editor). Callers outside use toml_document.hpp only.

#include <memory>
#include <string>
#include <vector>

#include "core/toml_document.hpp"

namespace qv::core {

// Concrete syntax: the document is a list of sections (the root, then one per
// table header), each a list of lines. A line is either trivia (blank or comment)
// or a key/value entry; an entry's value may span several physical lines.

struct TomlLine {
  bool entry = false;
  std::string text;  // trivia: the whole line without its line break
  std::string indent;
  TomlKeyText key;
  std::string key_suffix;  // between the key and '='
  TomlValue value;         // decor: spaces after '=', then spaces and comment
  std::string newline;     // "\n", "\r\n", or "" at the end of the file
  int line_no = 0;
};

struct TomlSection {
  bool header = false;
  bool array = false;
  std::string head_raw;  // the header line as written, without its line break
  TomlPath path;
  std::string newline;
  int line_no = 0;
  std::vector<TomlLine> lines;
};

// The whole file as read, and the logical view built from it.
struct TomlLayout {
  std::vector<TomlSection> sections;
  std::unique_ptr<TomlItem> root;
  std::string newline = "\n";
};

inline bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

inline bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace qv::core
