#pragma once

// The trace index in memory. Its session summaries are most of it, and a summary
// as a tree is more than twice its text: the member names, repeated in every
// summary, each take an allocation of their own. While the index is held, each
// summary is kept as its compact text packed with zstd against a dictionary made
// of summaries held before (the member names and the shape repeat in every one),
// and the writer opens as trees only the summaries a batch changes. Whatever asks for the whole index as a tree gets it
// back as it was, and the index stays a tree until the writer holds it again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::traces {

// What the size limit compares in a summary, taken from it when it is kept as
// text: choosing the oldest conversation then reads no summary back.
struct SummaryKeys {
  bool object = false;
  bool id_is_string = false;
  std::string id;  // "id", "" when it is not a string
  boost::json::value conversation_key;  // "clientConversationKey", null when absent
  boost::json::value source;            // "source", null when absent
  bool titled = false;  // has a string "titlePromptHash"
};

class TraceIndex {
 public:
  TraceIndex() = default;
  TraceIndex(boost::json::value whole) : whole_(std::move(whole)) {}  // NOLINT: an index is a value
  TraceIndex& operator=(boost::json::value whole);

  // The whole index as a tree; held summaries are read back first.
  boost::json::value& tree();
  const boost::json::value& tree() const;
  operator const boost::json::value&() const { return tree(); }  // NOLINT: reads as the value it is
  friend bool operator==(const TraceIndex& index, const boost::json::value& other) { return index.tree() == other; }

  bool is_object() const { return whole_.is_object(); }
  boost::json::object& as_object() { return tree().as_object(); }
  boost::json::object& get_object() { return tree().get_object(); }
  const boost::json::object& get_object() const { return tree().get_object(); }
  const boost::json::object* if_object() const { return tree().if_object(); }
  const boost::json::value& at(std::string_view key) const { return tree().at(key); }
  boost::json::value& at(std::string_view key) { return tree().at(key); }

  // A copy of index "sessions" (null when the index has none), read from the held
  // texts without taking the index back as a tree.
  boost::json::value copy_sessions() const;

  // A copy of the whole index, made the same way.
  boost::json::value copy() const;

  // Every member but "sessions", which stands empty for the summaries while they
  // are held: for reading and changing the other members without reading the
  // summaries back.
  boost::json::value& without_sessions() { return whole_; }
  const boost::json::value& without_sessions() const { return whole_; }

  // Keeps each summary as its text, when "sessions" is a list; when held
  // already, closes every summary left open.
  void hold();
  bool held() const { return held_ != nullptr; }

  // Gives back the room the held list grew into (it grows by doubling), for a
  // long quiet: the next summary appended grows it again.
  void fit();

  // The held summaries; only while held().
  std::size_t held_count() const;
  // A summary to read: the open tree, or `scratch` parsed from its text.
  const boost::json::value& read(std::size_t at, boost::json::value& scratch) const;
  // A summary to change in place: a tree until close_open().
  boost::json::value& open(std::size_t at);
  // The same, given the summary as read() gave it since: not unpacked and parsed again.
  boost::json::value& open(std::size_t at, std::optional<boost::json::value> read);
  void append(boost::json::value summary);
  // Keeps the opened summaries as text again, but for the few used last, which
  // stay open until hold() is called on the held index.
  void close_open();
  // The sum of the held summaries' "traceCount"s that are whole and not negative,
  // without reading them back.
  std::uint64_t held_trace_count() const;
  // The "sessions" list's text in index.json: pretty, at its depth in the index.
  void append_pretty_sessions(std::string& out) const;

  // The held summaries as they stand, for writing their text out on another
  // thread while the index goes on changing. Their packed texts are copied as they
  // are: unpacking and writing out tens of megabytes of summaries takes a good
  // part of a second, for which the writer must not hold the store.
  class SessionsCopy;
  // Only while held().
  SessionsCopy copy_held_sessions() const;

  // Reading held summaries by their keys, without unpacking them; only while held().
  SummaryKeys keys(std::size_t at) const;
  // Positions of the summaries whose "id" reads as `id` (missing as ""), ascending.
  std::vector<std::size_t> positions_of(std::string_view id) const;
  // Positions of the summaries whose "clientConversationKey" is the string `key`, ascending.
  std::vector<std::size_t> positions_in_conversation(std::string_view key) const;
  // The first in list order of the summaries with the least "updatedAt" (missing
  // as "", compared bytewise) among those `wanted` accepts.
  std::optional<std::size_t> oldest(const std::function<bool(const SummaryKeys&)>& wanted) const;
  // Whether some summary has a string "titlePromptHash".
  bool any_titled() const;

  // Summaries taken out of the held list, to be put back as they were.
  class Taken;
  // Takes the summaries at `positions` (ascending) out of the list.
  Taken take(const std::vector<std::size_t>& positions);
  void put_back(Taken taken);

 private:
  struct Entry {
    std::string text;  // compact, packed when `packed`; empty while the tree is open
    std::uint64_t traces = 0;  // its "traceCount", as held_trace_count() adds it
    std::uint32_t size = 0;  // the compact text's size, when packed
    bool packed = false;
    // Its place in list order, which stays while the entries before it go.
    std::uint64_t order = 0;
    // Kept while the summary is text; an open tree is read for them afresh.
    SummaryKeys keys;
    std::string updated_at;
    std::unique_ptr<boost::json::value> tree;
  };
 public:
  class Taken {
   public:
    Taken() = default;
    bool empty() const { return entries_.empty(); }

   private:
    friend class TraceIndex;
    std::vector<std::pair<std::size_t, Entry>> entries_;  // last to first
  };

 private:
  struct Packer;
  struct Held {
    Held();
    ~Held();
    std::vector<Entry> entries;
    std::vector<std::size_t> opened;
    // Made with the first summary packed; shared with copies of the summaries
    // being written out, which may outlive the held list.
    std::shared_ptr<const Packer> packer;
    // The keys of the summaries kept as text, by list order: by "updatedAt", and
    // by the hash of the id and of the conversation key, checked on use.
    std::set<std::pair<std::string, std::uint64_t>> by_updated;
    std::unordered_multimap<std::size_t, std::uint64_t> by_id;
    std::unordered_multimap<std::size_t, std::uint64_t> by_conversation;
    std::size_t titled = 0;
    std::uint64_t next_order = 0;
  };
  void thaw() const;
  static void close_entry(Held& held, Entry& entry);
  static void keep_text(Held& held, Entry& entry, std::string text);
  static std::string_view text_of(const Held& held, const Entry& entry, std::string& scratch);
  static std::string_view unpacked(const Packer* packer, std::string_view text, std::uint32_t size, bool packed,
                                   std::string& scratch);
  static boost::json::value parsed_entry(const Held& held, const Entry& entry);
  static void note_keys(Held& held, Entry& entry, const boost::json::value& summary);
  static void index_keys(Held& held, const Entry& entry);
  static void drop_keys(Held& held, const Entry& entry);
  // Lists as open the summaries of these orders that are still held.
  void reopen(const std::vector<std::uint64_t>& orders);
  std::optional<std::size_t> position_of(std::uint64_t order) const;
  std::vector<std::size_t> positions_by(const std::unordered_multimap<std::size_t, std::uint64_t>& map,
                                        std::string_view wanted, bool by_id) const;

  mutable boost::json::value whole_;
  mutable std::unique_ptr<Held> held_;
};

class TraceIndex::SessionsCopy {
 public:
  SessionsCopy() = default;
  // The "sessions" list's text as append_pretty_sessions wrote it when copied.
  void append_pretty(std::string& out) const;

 private:
  friend class TraceIndex;
  struct Piece {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint32_t size = 0;  // unpacked, when packed
    bool packed = false;
  };
  std::shared_ptr<const Packer> packer_;
  std::string texts_;  // every summary's text, one after another
  std::vector<Piece> pieces_;
};

}  // namespace qv::traces
