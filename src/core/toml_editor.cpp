/*
 * Changes a document by editing its layout, printing it and reading the text back, so the item
 * tree comes from the text again after each step. An edit looks up items in the tree to learn
 * where a key is written, under a header, as a dotted key or in an inline table, and then changes
 * the lines, entries or sections there. The text printed before the edit serves as the way back
 * when a result cannot be read. Since a commit swaps the whole layout, items, sections and
 * references taken earlier must be looked up again.
 */
#include "core/toml_editor.hpp"

#include <algorithm>
#include <iterator>

#include "core/messages.hpp"
#include "core/toml_layout.hpp"

namespace qv::core {

namespace {

std::string join_key(const TomlPath& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '.';
    out += toml_key_text(name);
  }
  return out;
}

// Compares whole key parts: a.b lies under a, ab does not. A path counts as lying under itself.
bool starts_with_path(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

struct TomlEditor {
  TomlDocument& doc;

  explicit TomlEditor(TomlDocument& d) : doc(d) {}
  // Every commit replaces the document's state, so it is always reached afresh.
  TomlLayout& layout() { return *doc.layout_; }

  // Prints the edited layout and reads it again, which rebuilds the tree and turns down an edit
  // that gives text the reader refuses. The document then goes back to before, which must be text
  // the document printed itself, since its reading is not checked.
  std::expected<void, std::string> commit(const std::string& before) {
    auto reread = TomlDocument::parse(doc.print());
    if (!reread) {
      doc = std::move(*TomlDocument::parse(before));
      return std::unexpected(std::string(msg::kTomlPathNotTable));
    }
    doc = std::move(*reread);
    return {};
  }

  static bool blank(const TomlLine& line) {
    return !line.entry && line.text.find_first_not_of(" \t") == std::string::npos;
  }

  // Gives -1 without keys, so callers can add one and get the count of lines up to and including
  // the last key, or 0.
  static std::ptrdiff_t last_entry(const TomlSection& section) {
    for (std::size_t i = section.lines.size(); i-- > 0;) {
      if (section.lines[i].entry) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  // Where a new key of a section goes: after its last key; in a section without
  // keys, right below its header, or below the heading comment of the file.
  static std::size_t insertion_point(const TomlSection& section, const TomlPath* dotted_prefix) {
    std::ptrdiff_t last = -1;
    if (dotted_prefix) {
      // A dotted key joins its relatives: with a.x = 1 above b = 2, a new a.y gets position 1,
      // between them.
      for (std::size_t i = 0; i < section.lines.size(); ++i) {
        const auto& line = section.lines[i];
        if (line.entry && starts_with_path(line.key.names, *dotted_prefix)) last = static_cast<std::ptrdiff_t>(i);
      }
    }
    if (last < 0) last = last_entry(section);
    if (last >= 0) return static_cast<std::size_t>(last) + 1;
    if (section.header) return 0;
    // A comment on the first line and a blank line after it give 2, below both. Without a comment
    // at the top, or without a blank line after it, the key goes first.
    std::size_t i = 0;
    while (i < section.lines.size() && !blank(section.lines[i])) ++i;
    if (i > 0 && i < section.lines.size()) return i + 1;
    return 0;
  }

  void insert_line(std::size_t s, std::size_t at, TomlLine line) {
    auto& section = layout().sections[s];
    line.newline = layout().newline;
    if (at > 0) {
      auto& previous = section.lines[at - 1];
      if (previous.newline.empty()) {
        // Keep a file that did not end with a line break that way.
        line.newline.clear();
        previous.newline = layout().newline;
      }
    } else if (section.header && section.newline.empty()) {
      // A header that ends the file without a line break needs one before the key, and the key
      // takes over the open end.
      section.newline = layout().newline;
      line.newline.clear();
    }
    section.lines.insert(section.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  }

  void add_line(std::size_t s, const TomlPath& key, TomlValue value, const TomlPath* dotted_prefix) {
    auto& section = layout().sections[s];
    TomlLine line;
    line.entry = true;
    std::ptrdiff_t last = last_entry(section);
    if (last >= 0) line.indent = section.lines[static_cast<std::size_t>(last)].indent;
    line.key.names = key;
    line.key.raw = join_key(key);
    line.key_suffix = " ";
    value.decor_ = {" ", ""};
    line.value = std::move(value);
    insert_line(s, insertion_point(section, dotted_prefix), std::move(line));
  }

  static void add_inline_entry(TomlValue& table, const TomlPath& key, TomlValue value) {
    TomlInlineEntry entry;
    entry.key.names = key;
    entry.key.raw = join_key(key);
    entry.key_decor = {" ", " "};
    value.decor_ = {" ", " "};
    if (!table.entries_.empty()) {
      // The space before the closing brace belongs to the last value, so it moves on to the new
      // one: {a = 1} becomes {a = 1, b = 2} and { a = 1 } becomes { a = 1, b = 2 }.
      value.decor_.suffix = table.entries_.back().value.decor_.suffix;
      table.entries_.back().value.decor_.suffix.clear();
    } else {
      table.trailing_.clear();
    }
    entry.value = std::move(value);
    table.entries_.push_back(std::move(entry));
  }

  // Adds a key to a table that is written somewhere (not implicit).
  void add_key(const TomlItem& table, const std::string& name, TomlValue value) {
    // Keys are written relative to their header or inline table, so only a dotted table puts its
    // own parts in front.
    TomlPath key = table.origin_ == TomlItem::Origin::dotted ? table.prefix_ : TomlPath{};
    key.push_back(name);
    if (table.container_) {
      add_inline_entry(*table.container_, key, std::move(value));
    } else if (table.origin_ == TomlItem::Origin::dotted) {
      add_line(static_cast<std::size_t>(table.section_), key, std::move(value), &table.prefix_);
    } else {
      add_line(static_cast<std::size_t>(table.section_), key, std::move(value), nullptr);
    }
  }

  // A new header goes after the sections that share the longest leading part of its
  // path, ahead of the blank line and comments that introduce the next header.
  void add_header(const TomlPath& path) {
    std::size_t best = 0, best_length = 0;
    for (std::size_t s = 1; s < layout().sections.size(); ++s) {
      const auto& other = layout().sections[s].path;
      std::size_t common = 0;
      while (common < other.size() && common < path.size() && other[common] == path[common]) ++common;
      // With >= the last of equally good sections wins: after [a.b], [c] and [a.d], a new [a.e]
      // goes behind [a.d]. Section 0, the root, is not compared; with no match the header goes to
      // the end.
      if (common > 0 && common >= best_length) {
        best = s;
        best_length = common;
      }
    }
    std::size_t after = best_length > 0 ? best : layout().sections.size() - 1;
    auto& previous = layout().sections[after];
    TomlSection section;
    section.header = true;
    section.path = path;
    section.head_raw = "[" + join_key(path) + "]";
    section.newline = layout().newline;
    // The trailing block from its first blank line on introduces what follows.
    std::size_t keep = static_cast<std::size_t>(last_entry(previous) + 1);
    while (keep < previous.lines.size() && !blank(previous.lines[keep])) ++keep;
    section.lines.assign(std::make_move_iterator(previous.lines.begin() + static_cast<std::ptrdiff_t>(keep)),
                         std::make_move_iterator(previous.lines.end()));
    previous.lines.erase(previous.lines.begin() + static_cast<std::ptrdiff_t>(keep), previous.lines.end());
    // When the new header opens the document there is nothing to set it apart from, so no blank
    // line is added.
    bool previous_empty = previous.lines.empty() && !previous.header;
    if (!previous_empty) {
      std::string& nl = previous.lines.empty() ? previous.newline : previous.lines.back().newline;
      if (nl.empty()) nl = layout().newline;
      if (previous.lines.empty() || !blank(previous.lines.back())) {
        TomlLine separator;
        separator.newline = layout().newline;
        previous.lines.push_back(std::move(separator));
      }
    }
    layout().sections.insert(layout().sections.begin() + static_cast<std::ptrdiff_t>(after) + 1, std::move(section));
  }

  void remove_line(std::size_t s, std::size_t at) {
    auto& lines = layout().sections[s].lines;
    // When the file's last line goes, the one above it becomes the last and takes over the missing
    // line break.
    if (lines[at].newline.empty() && at > 0) lines[at - 1].newline.clear();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  }

  static void remove_inline_entry(TomlValue& table, std::size_t at) {
    auto& entries = table.entries_;
    TomlInlineEntry removed = std::move(entries[at]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    // The outer spaces stay with the braces: without b, { a = 1, b = 2 } becomes { a = 1 };
    // without a, {a = 1, b = 2} becomes {b = 2}.
    if (entries.empty()) {
      table.trailing_.clear();
    } else if (at == entries.size()) {
      entries.back().value.decor_.suffix = removed.value.decor_.suffix;
    } else if (at == 0) {
      entries.front().key_decor.prefix = removed.key_decor.prefix;
    }
  }

  void remove_sections_under(const TomlPath& path) {
    // Going backwards keeps the positions of sections still to be visited. Stopping at 1 leaves
    // the root in place and makes s - 1 valid.
    for (std::size_t s = layout().sections.size(); s-- > 1;) {
      if (!starts_with_path(layout().sections[s].path, path)) continue;
      auto& section = layout().sections[s];
      auto& previous = layout().sections[s - 1];
      std::size_t keep = static_cast<std::size_t>(last_entry(section) + 1);
      while (keep < section.lines.size() && !blank(section.lines[keep])) ++keep;
      // One blank line between what stays is enough.
      if (keep < section.lines.size() && !previous.lines.empty() && blank(previous.lines.back())) ++keep;
      // What follows the first blank line after the last key introduces the next header, so it
      // moves to the section before. If that section goes too, its own turn passes the lines on.
      for (std::size_t i = keep; i < section.lines.size(); ++i) previous.lines.push_back(std::move(section.lines[i]));
      layout().sections.erase(layout().sections.begin() + static_cast<std::ptrdiff_t>(s));
    }
  }

  // Takes the text of the path out of the sections; the caller commits.
  bool remove_text(const TomlPath& path) {
    if (path.empty()) return false;
    const TomlItem* item = doc.get(path);
    if (!item) return false;
    TomlPath parent_path(path.begin(), path.end() - 1);
    const TomlItem* parent = doc.get(parent_path);
    // The key as written where the parent keeps its keys: b below [a], but a.b when a is made by
    // dotted keys.
    TomlPath relative = parent && parent->origin_ == TomlItem::Origin::dotted ? parent->prefix_ : TomlPath{};
    relative.push_back(path.back());
    // An inline table's container is its own value, so that case is left to the next branch, which
    // removes the entry from the parent.
    if (item->container_ && (item->kind_ != TomlItem::Kind::value || item->container_ != item->value_)) {
      // A member written inside an inline table.
      TomlValue& table = *item->container_;
      for (std::size_t i = 0; i < table.entries_.size(); ++i) {
        // One name can own several entries, such as a.x and a.y. After a removal the next entry
        // sits at i, so i steps back; the wrap below 0 is undone by ++i.
        if (starts_with_path(table.entries_[i].key.names, relative)) {
          remove_inline_entry(table, i);
          --i;
        }
      }
      return true;
    }
    if (item->is_inline_table() && parent && parent->container_) {
      for (std::size_t i = 0; i < parent->container_->entries_.size(); ++i) {
        if (starts_with_path(parent->container_->entries_[i].key.names, relative)) {
          remove_inline_entry(*parent->container_, i);
          --i;
        }
      }
      return true;
    }
    if (item->kind_ == TomlItem::Kind::value || item->origin_ == TomlItem::Origin::dotted) {
      auto& lines = layout().sections[static_cast<std::size_t>(item->section_)].lines;
      for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].entry && starts_with_path(lines[i].key.names, relative)) {
          remove_line(static_cast<std::size_t>(item->section_), i);
        }
      }
    }
    if (item->kind_ != TomlItem::Kind::value) remove_sections_under(path);
    return true;
  }

  // Walks to the table at the path, creating what is missing; gives its path
  // once it is written somewhere (a header, dotted keys or an inline table).
  std::expected<void, std::string> create_missing_tables(const TomlPath& path) {
    // Each level needs at most two steps (a header for an implied table, then its
    // own); more would mean the edit does not take.
    std::size_t steps_left = 2 * path.size() + 2;
    for (std::size_t depth = 0; depth <= path.size(); ++depth) {
      if (steps_left-- == 0) return std::unexpected(std::string(msg::kTomlPathNotTable));
      std::string before = doc.print();
      TomlPath partial(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      const TomlItem* item = doc.get(partial);
      bool final_level = depth == path.size();
      // An implicit table will do on the way, but the last one must be written somewhere, or a key
      // would have no place to go.
      if (item && item->kind_ == TomlItem::Kind::table &&
          (item->origin_ != TomlItem::Origin::implicit || !final_level)) {
        continue;
      }
      if (item && item->is_inline_table()) continue;
      if (item && item->kind_ == TomlItem::Kind::table) {
        // Implicit (only its sub-tables have headers): give it its own header.
        add_header(partial);
      } else if (item) {
        return std::unexpected(std::string(msg::kTomlPathNotTable));
      } else {
        TomlPath parent_path(partial.begin(), partial.end() - 1);
        const TomlItem* parent = doc.get(parent_path);
        if (parent->container_) {
          TomlValue empty;
          empty.kind_ = TomlValueKind::inline_table;
          add_key(*parent, partial.back(), std::move(empty));
        } else {
          // The header names the full path, so one step covers the missing levels: for a.b in an
          // empty document only [a.b] is written, and a then passes as implicit.
          add_header(path);
        }
      }
      if (auto done = commit(before); !done) return done;
      // Looks at the same level again, in the tree the commit has just rebuilt.
      --depth;
    }
    return {};
  }

  std::expected<void, std::string> ensure_table(const TomlPath& path) {
    std::string before = doc.print();
    auto done = create_missing_tables(path);
    // Steps that succeeded earlier are already committed, and this takes them back too.
    if (!done) doc = std::move(*TomlDocument::parse(before));
    return done;
  }

  std::expected<void, std::string> set(const TomlPath& path, TomlValue value) {
    if (path.empty()) return std::unexpected(std::string(msg::kTomlEmptyKeyPath));
    std::string before = doc.print();
    TomlPath table_path(path.begin(), path.end() - 1);
    if (auto done = ensure_table(table_path); !done) return done;
    const TomlItem* existing = doc.get(path);
    if (existing && existing->kind_ == TomlItem::Kind::value) {
      // Copied first, because the move replaces the old value together with its decor.
      value.decor_ = existing->value_->decor_;
      *existing->value_ = std::move(value);
    } else {
      if (existing) {
        remove_text(path);
        if (auto done = commit(before); !done) return done;
        // The removal can take the parent with it: when a exists only through a.b.x = 1, replacing
        // a.b leaves no a, and it has to be made again.
        if (auto done = ensure_table(table_path); !done) {
          doc = std::move(*TomlDocument::parse(before));
          return done;
        }
      }
      add_key(*doc.get(table_path), path.back(), std::move(value));
    }
    auto done = commit(before);
    return done;
  }

  bool remove(const TomlPath& path) {
    std::string before = doc.print();
    if (!remove_text(path)) return false;
    return commit(before).has_value();
  }

  // The comment after a header's closing bracket.
  static std::string header_comment(const std::string& head) {
    // A # inside quotes is part of a key: ["a#b"] # note gives # note. A backslash skips the next
    // character in double quotes only, as single-quoted keys have no escapes.
    char quote = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
      const char c = head[i];
      if (quote != 0) {
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        return head.substr(i);
      }
    }
    return {};
  }

  bool remove_moving_comments(const TomlPath& path) {
    const TomlItem* item = doc.get(path);
    // The section number must be at least 1, as the lines above a header are kept in the section
    // before it.
    if (!item || item->kind_ != TomlItem::Kind::table || item->origin_ != TomlItem::Origin::header ||
        item->section_ < 1) {
      return remove(path);
    }
    const std::string before = doc.print();
    const auto s = static_cast<std::size_t>(item->section_);
    auto& above = layout().sections[s - 1].lines;
    std::size_t first = above.size();
    while (first > 0 && !above[first - 1].entry) --first;
    std::vector<TomlLine> decor(std::make_move_iterator(above.begin() + static_cast<std::ptrdiff_t>(first)),
                                std::make_move_iterator(above.end()));
    const std::string comment = header_comment(layout().sections[s].head_raw);
    const bool has_comment = !comment.empty() || std::ranges::any_of(decor, [](const TomlLine& line) {
      return line.text.find('#') != std::string::npos;
    });
    if (!has_comment) return remove(path);

    // Lines change here, not sections, so the section numbers in the tree still hold for
    // remove_text.
    above.erase(above.begin() + static_cast<std::ptrdiff_t>(first), above.end());
    if (!comment.empty()) {
      TomlLine line;
      line.text = comment;
      decor.push_back(std::move(line));
    }
    remove_text(path);
    // Looked up after the removal, which may have taken the section that was last.
    auto& last = layout().sections.back();
    std::string& end = last.lines.empty() ? last.newline : last.lines.back().newline;
    // Closes an open last line so that a comment does not run on behind it; a root without lines
    // has nothing to close.
    if (end.empty() && (!last.lines.empty() || last.header)) end = layout().newline;
    for (auto& line : decor) {
      line.newline = layout().newline;
      last.lines.push_back(std::move(line));
    }
    return commit(before).has_value();
  }
};

std::expected<void, std::string> set_keeping_layout(TomlDocument& document, const TomlPath& path, TomlValue value) {
  return TomlEditor(document).set(path, std::move(value));
}

std::expected<void, std::string> ensure_table_keeping_layout(TomlDocument& document, const TomlPath& path) {
  return TomlEditor(document).ensure_table(path);
}

bool remove_keeping_layout(TomlDocument& document, const TomlPath& path) { return TomlEditor(document).remove(path); }

bool remove_table_keeping_comments(TomlDocument& document, const TomlPath& path) {
  return TomlEditor(document).remove_moving_comments(path);
}

}  // namespace qv::core
