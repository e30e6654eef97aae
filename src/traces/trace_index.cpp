/*
 * Keeps the session list of index.json either inside one JSON tree or, while held, as one entry
 * per summary with its compact text, packed by zstd where that makes it smaller. hold enters the
 * held state; asking for the tree or assigning a new one ends it. Opening an entry parses it and
 * takes its keys out of the lookup maps, and closing it writes text and keys afresh, so searches
 * use the maps for closed entries and read open ones directly. Positions shift when entries are
 * taken out, but an entry's order number stays with it and ascends through the list.
 */
#include "traces/trace_index.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <zstd.h>

#include "core/json.hpp"

namespace qv::traces {
namespace {

namespace json = boost::json;

// "sessions" sits at depth 1 of index.json, its summaries at depth 2.
constexpr int kSummaryDepth = 2;

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The pretty text of a summary from the compact text the same writer made: the
// members come in the same order, and only the spacing differs. A line break
// never stands inside a written string, so structure is all that is looked at.
void append_pretty_from_compact(std::string& out, std::string_view compact, int depth) {
  // For example, {"a":[1]} at depth 2 puts "a" after six spaces and 1 after eight, then ] after
  // six and } after four. The opening brace gets no indent here, since the caller has already
  // written it.
  bool in_string = false;
  for (std::size_t at = 0; at < compact.size(); ++at) {
    const char c = compact[at];
    if (in_string) {
      out.push_back(c);
      // The escaped character is copied together with its backslash, so that an escaped quote does
      // not end the string and expose its commas and braces to the switch below.
      if (c == '\\') {
        out.push_back(compact[++at]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or list stays on one line. Its closing bracket is consumed here, so
        // depth must not be raised for it.
        if (at + 1 < compact.size() && (compact[at + 1] == '}' || compact[at + 1] == ']')) {
          out.push_back(compact[++at]);
        } else {
          out.push_back('\n');
          append_indent(out, ++depth);
        }
        break;
      case '}':
      case ']':
        out.push_back('\n');
        append_indent(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        out.push_back('\n');
        append_indent(out, depth);
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
}

// The "sessions" list's text from each summary's compact text.
template <typename CompactAt>
void append_pretty_list(std::string& out, std::size_t count, const CompactAt& compact_at) {
  if (count == 0) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t at = 0; at < count; ++at) {
    if (at > 0) out.push_back(',');
    out.push_back('\n');
    append_indent(out, kSummaryDepth);
    append_pretty_from_compact(out, compact_at(at), kSummaryDepth);
  }
  out.push_back('\n');
  append_indent(out, kSummaryDepth - 1);
  out.push_back(']');
}

// A summary that is no object, or has no usable traceCount, counts as 0.
std::uint64_t trace_count(const json::value& summary) {
  const json::object* object = summary.if_object();
  const json::value* count = object ? object->if_contains("traceCount") : nullptr;
  // The index comes from disk: only a non-negative whole count is added.
  if (count && count->is_uint64()) return count->get_uint64();
  if (count && count->is_int64() && count->get_int64() > 0) return static_cast<std::uint64_t>(count->get_int64());
  return 0;
}

// The view points into the object and lasts only as long as that member is left unchanged. A
// missing member and one of another type both read as empty.
std::string_view string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Gathers what the searches compare, so that closed summaries need no parsing. The conversation
// key and source are copied with whatever JSON type they have; conversation_of later treats a key
// that is not a string as none.
SummaryKeys summary_keys(const json::value& summary) {
  SummaryKeys keys;
  const json::object* object = summary.if_object();
  if (object == nullptr) return keys;
  keys.object = true;
  if (const json::value* id = object->if_contains("id"); id && id->is_string()) {
    keys.id_is_string = true;
    keys.id = id->get_string();
  }
  if (const json::value* key = object->if_contains("clientConversationKey")) keys.conversation_key = *key;
  if (const json::value* source = object->if_contains("source")) keys.source = *source;
  const json::value* hash = object->if_contains("titlePromptHash");
  keys.titled = hash && hash->is_string();
  return keys;
}

std::string_view updated_at_of(const json::value& summary) {
  const json::object* object = summary.if_object();
  return object ? string_member(*object, "updatedAt") : std::string_view();
}

std::string_view conversation_of(const SummaryKeys& keys) {
  return keys.conversation_key.is_string() ? std::string_view(keys.conversation_key.get_string()) : std::string_view();
}

// The maps store this hash instead of the text. Different texts can share a hash, so a match has
// to be confirmed against the entry's keys.
std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Several entries can stand under one hash, through equal ids or a collision. Erasing by hash
// alone would drop the others too, so the order number picks the one pair.
void erase_pair(std::unordered_multimap<std::size_t, std::uint64_t>& map, std::size_t hash, std::uint64_t order) {
  auto [first, last] = map.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second == order) {
      map.erase(it);
      return;
    }
  }
}

std::string compact_text(const json::value& summary) {
  std::string text;
  core::append_json(text, summary);
  text.shrink_to_fit();
  return text;
}

// Text that does not parse, such as the empty text left by a failed unpacking, gives a null value.
json::value parsed(std::string_view text) {
  // The text is the writer's own: it reads back.
  auto value = core::parse_json(text);
  return value ? std::move(*value) : json::value();
}

// Summaries left open between batches: as many as the conversations a busy
// gateway serves at once.
constexpr std::size_t kKeptOpen = 32;

// The dictionary is taken from the first summaries held: enough of them to show
// the shape every summary shares, few enough that making it costs nothing.
constexpr std::size_t kDictionaryBytes = 16 * 1024;
constexpr std::size_t kDictionarySummaries = 8;
// Fast: a summary is packed each time a batch has changed it.
constexpr int kPackLevel = 1;

// One of each per thread: readers other than the writer read held summaries too,
// and a context is dear to make for each summary.
ZSTD_CCtx* packing_context() {
  // zstd returns null when it cannot allocate a context, so the callers test the pointer before
  // use.
  thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return context.get();
}

ZSTD_DCtx* unpacking_context() {
  thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  return context.get();
}

}  // namespace

// The compiled dictionary in both directions. zstd copies the dictionary bytes, so the view is
// needed only during construction. A text must be unpacked with the same dictionary that packed
// it, which is why the packer is never replaced while entries exist.
struct TraceIndex::Packer {
  explicit Packer(std::string_view dictionary)
      : compress(ZSTD_createCDict(dictionary.data(), dictionary.size(), kPackLevel), &ZSTD_freeCDict),
        decompress(ZSTD_createDDict(dictionary.data(), dictionary.size()), &ZSTD_freeDDict) {}
  bool usable() const { return compress && decompress; }
  std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)> compress;
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> decompress;
};

TraceIndex::Held::Held() = default;
TraceIndex::Held::~Held() = default;

void TraceIndex::keep_text(Held& held, Entry& entry, std::string text) {
  // An index held with an empty list has no dictionary yet; the first summary closed afterwards
  // supplies it.
  if (!held.packer) held.packer = std::make_shared<const Packer>(std::string_view(text).substr(0, kDictionaryBytes));
  std::string packed;
  ZSTD_CCtx* context = packing_context();
  // The unpacked length is stored in 32 bits, so a longer text is kept plain.
  if (held.packer->usable() && text.size() <= std::numeric_limits<std::uint32_t>::max() && context != nullptr) {
    // The worst-case size is reserved first, so that the output cannot run out of room; the string
    // is cut to the real size afterwards.
    packed.resize(ZSTD_compressBound(text.size()));
    const std::size_t size = ZSTD_compress_usingCDict(context, packed.data(), packed.size(), text.data(),
                                                      text.size(), held.packer->compress.get());
    // A 300-byte text that packs to 300 bytes or more stays plain, which also spares the unpacking
    // on each read.
    if (!ZSTD_isError(size) && size < text.size()) {
      packed.resize(size);
      packed.shrink_to_fit();
      entry.text = std::move(packed);
      entry.size = static_cast<std::uint32_t>(text.size());
      entry.packed = true;
      return;
    }
  }
  // Not worth packing, or zstd could not: the text is kept as it is.
  entry.text = std::move(text);
  entry.packed = false;
}

std::string_view TraceIndex::text_of(const Held& held, const Entry& entry, std::string& scratch) {
  return unpacked(held.packer.get(), entry.text, entry.size, entry.packed, scratch);
}

// The result views either the given text or scratch, so it ends with whichever of them changes
// first. Plain text is returned untouched, and then size is not looked at, as it may be left from
// an earlier packing.
std::string_view TraceIndex::unpacked(const Packer* packer, std::string_view text, std::uint32_t size, bool packed,
                                      std::string& scratch) {
  if (!packed) return text;
  scratch.resize(size);
  ZSTD_DCtx* context = unpacking_context();
  const std::size_t unpacked_size =
      context == nullptr ? 0
                         : ZSTD_decompress_usingDDict(context, scratch.data(), scratch.size(), text.data(),
                                                      text.size(), packer->decompress.get());
  // The frame is the index's own, made in this process: it unpacks unless memory ran out.
  if (context == nullptr || ZSTD_isError(unpacked_size) || unpacked_size != size) scratch.clear();
  return scratch;
}

json::value TraceIndex::parsed_entry(const Held& held, const Entry& entry) {
  std::string scratch;
  return parsed(text_of(held, entry, scratch));
}

// Turns an open summary back into text. The order matters: text, trace count and keys are all
// taken from the tree before it is released. On a closed entry it does nothing, so a position
// listed twice is harmless.
void TraceIndex::close_entry(Held& held, Entry& entry) {
  if (!entry.tree) return;
  keep_text(held, entry, compact_text(*entry.tree));
  entry.traces = trace_count(*entry.tree);
  note_keys(held, entry, *entry.tree);
  entry.tree.reset();
}

void TraceIndex::note_keys(Held& held, Entry& entry, const json::value& summary) {
  entry.keys = summary_keys(summary);
  entry.updated_at = updated_at_of(summary);
  index_keys(held, entry);
}

// Call it once for each entry that becomes closed, and drop_keys once when it stops being so; a
// second call would leave duplicate pairs and a titled count that is too high. Entries without a
// conversation key are left out of that map.
void TraceIndex::index_keys(Held& held, const Entry& entry) {
  held.by_updated.emplace(entry.updated_at, entry.order);
  held.by_id.emplace(hash_of(entry.keys.id), entry.order);
  if (const std::string_view key = conversation_of(entry.keys); !key.empty()) {
    held.by_conversation.emplace(hash_of(key), entry.order);
  }
  if (entry.keys.titled) ++held.titled;
}

// Finds the pairs through the keys stored in the entry, so it must run before those keys are
// changed or moved away.
void TraceIndex::drop_keys(Held& held, const Entry& entry) {
  held.by_updated.erase({entry.updated_at, entry.order});
  erase_pair(held.by_id, hash_of(entry.keys.id), entry.order);
  if (const std::string_view key = conversation_of(entry.keys); !key.empty()) {
    erase_pair(held.by_conversation, hash_of(key), entry.order);
  }
  if (entry.keys.titled) --held.titled;
}

// Entries held from the former index are dropped, not merged.
TraceIndex& TraceIndex::operator=(json::value whole) {
  held_.reset();
  whole_ = std::move(whole);
  return *this;
}

json::value& TraceIndex::tree() {
  thaw();
  return whole_;
}

const json::value& TraceIndex::tree() const {
  thaw();
  return whole_;
}

// Ends the held state even through a const call, because held_ and whole_ are two forms of the
// same content. Positions and references obtained from open are void afterwards. Open trees are
// moved, the others parsed, in list order.
void TraceIndex::thaw() const {
  if (!held_) return;
  json::array list;
  list.reserve(held_->entries.size());
  for (auto& entry : held_->entries) {
    list.push_back(entry.tree ? std::move(*entry.tree) : parsed_entry(*held_, entry));
  }
  held_.reset();
  whole_.get_object()["sessions"] = std::move(list);
}

// Leaves the held state as it is, unlike tree. Without a "sessions" member the result is null.
json::value TraceIndex::copy_sessions() const {
  if (!held_) {
    const json::object* whole = whole_.if_object();
    const json::value* sessions = whole ? whole->if_contains("sessions") : nullptr;
    return sessions ? *sessions : json::value();
  }
  json::array list;
  list.reserve(held_->entries.size());
  for (const auto& entry : held_->entries) list.push_back(entry.tree ? *entry.tree : parsed_entry(*held_, entry));
  return list;
}

json::value TraceIndex::copy() const {
  // While held, this copies an empty "sessions" list, which the next line replaces with the real
  // one.
  json::value whole = whole_;
  if (held_) whole.get_object()["sessions"] = copy_sessions();
  return whole;
}

void TraceIndex::hold() {
  if (held_) {
    // Quiet now: the summaries kept open between batches go back to text too.
    for (std::size_t at : held_->opened) close_entry(*held_, held_->entries[at]);
    held_->opened.clear();
    return;
  }
  // An index that is no object, or has no session list, stays a plain tree; held_ is then unset.
  json::object* whole = whole_.if_object();
  json::value* sessions = whole ? whole->if_contains("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return;
  auto held = std::make_unique<Held>();
  json::array& list = sessions->get_array();
  held->entries.reserve(list.size());
  std::string dictionary;
  // The texts are joined until eight summaries or 16 KiB are reached. The last one may run over,
  // so the dictionary is cut to 16 KiB below.
  for (std::size_t at = 0; at < list.size() && at < kDictionarySummaries && dictionary.size() < kDictionaryBytes; ++at) {
    core::append_json(dictionary, list[at]);
  }
  if (!dictionary.empty()) {
    held->packer = std::make_shared<const Packer>(std::string_view(dictionary).substr(0, kDictionaryBytes));
  }
  for (auto& summary : list) {
    Entry& entry = held->entries.emplace_back();
    keep_text(*held, entry, compact_text(summary));
    entry.traces = trace_count(summary);
    // Numbered in list order from the start, which is what lets position_of search by halving.
    entry.order = held->next_order++;
    note_keys(*held, entry, summary);
    summary = nullptr;  // its memory goes as the next ones are written
  }
  *sessions = json::array();
  held_ = std::move(held);
}

void TraceIndex::fit() {
  if (!held_) return;
  std::vector<Entry>& entries = held_->entries;
  // Shrinks only when the spare room exceeds an eighth of the entries: with 100 entries, 13 spare
  // places are released and 12 are kept. This avoids moving the whole list for a small gain.
  if (entries.capacity() - entries.size() > entries.size() / 8) entries.shrink_to_fit();
}

std::size_t TraceIndex::held_count() const { return held_ ? held_->entries.size() : 0; }

// Does not open the entry. The reference leads to the open tree or to scratch, so scratch must
// outlive its use and not be passed to another read meanwhile.
const json::value& TraceIndex::read(std::size_t at, json::value& scratch) const {
  const Entry& entry = held_->entries[at];
  if (entry.tree) return *entry.tree;
  scratch = parsed_entry(*held_, entry);
  return scratch;
}

json::value& TraceIndex::open(std::size_t at) { return open(at, std::nullopt); }

// A caller that has already parsed the summary can hand it in to save a second parse; it is
// ignored when the entry is open, since the tree there may hold newer changes.
json::value& TraceIndex::open(std::size_t at, std::optional<json::value> read) {
  Entry& entry = held_->entries[at];
  if (!entry.tree) {
    // The caller may now change the id, date or title, so the old keys must leave the maps while
    // they still match what was entered.
    drop_keys(*held_, entry);
    entry.tree = std::make_unique<json::value>(read ? std::move(*read) : parsed_entry(*held_, entry));
    // The tree is the only current form from here on, and the old text's memory is released.
    entry.text = std::string();
    entry.packed = false;
  }
  // Listed again at each use: the last listings are the ones used last.
  held_->opened.push_back(at);
  return *entry.tree;
}

// The new entry starts open and enters the maps only when it is closed. Its order number is higher
// than those before it, which keeps the list sorted by order.
void TraceIndex::append(json::value summary) {
  Entry& entry = held_->entries.emplace_back();
  entry.order = held_->next_order++;
  entry.tree = std::make_unique<json::value>(std::move(summary));
  held_->opened.push_back(held_->entries.size() - 1);
}

void TraceIndex::close_open() {
  if (!held_) return;
  // The summaries used last stay open: a long conversation's summary holds a cost
  // snapshot per turn, and reading and writing it for every batch would cost more
  // as the conversation grows. They go back to text when the writer is quiet.
  std::vector<std::size_t> kept;
  // Walks from the latest use back, so a repeated position counts by its last use. With opened as
  // 5, 7, 5, the walk keeps 5 and then 7, and the list becomes 7, 5.
  for (auto at = held_->opened.rbegin(); at != held_->opened.rend(); ++at) {
    if (std::find(kept.begin(), kept.end(), *at) != kept.end()) continue;
    if (kept.size() < kKeptOpen) {
      kept.push_back(*at);
    } else {
      close_entry(*held_, held_->entries[*at]);
    }
  }
  // Reversed again, so that the latest use stands last, where open appends and the next walk
  // begins.
  held_->opened.assign(kept.rbegin(), kept.rend());
}

std::uint64_t TraceIndex::held_trace_count() const {
  std::uint64_t total = 0;
  if (held_) {
    // The stored count of an open entry dates from its last closing, so its tree is counted
    // instead.
    for (const auto& entry : held_->entries) total += entry.tree ? trace_count(*entry.tree) : entry.traces;
  }
  return total;
}

// Writes the list without opening or closing anything. The two buffers are reused from entry to
// entry, which works because each text is written out before the next is asked for.
void TraceIndex::append_pretty_sessions(std::string& out) const {
  std::string scratch;
  std::string unpacked;
  append_pretty_list(out, held_count(), [&](std::size_t at) -> std::string_view {
    const Entry& entry = held_->entries[at];
    if (!entry.tree) return text_of(*held_, entry, unpacked);
    scratch.clear();
    core::append_json(scratch, *entry.tree);
    return scratch;
  });
}

// Makes a copy that can be written out independently of the index: texts in one string, pieces
// marking their places, and a share in the packer, which keeps the dictionary alive if the index
// drops it. Packed texts are copied as they are, so the unpacking is left to append_pretty.
TraceIndex::SessionsCopy TraceIndex::copy_held_sessions() const {
  SessionsCopy copy;
  copy.packer_ = held_->packer;
  std::size_t bytes = 0;
  for (const auto& entry : held_->entries) bytes += entry.text.size();
  copy.texts_.reserve(bytes);  // the open summaries, written out, come on top
  copy.pieces_.reserve(held_->entries.size());
  for (const auto& entry : held_->entries) {
    const std::size_t offset = copy.texts_.size();
    if (entry.tree) {
      core::append_json(copy.texts_, *entry.tree);
    } else {
      copy.texts_ += entry.text;
    }
    // Offsets are stored instead of views, since the string may still move as it grows. An open
    // summary was written plain, so it is marked as not packed.
    copy.pieces_.push_back({offset, copy.texts_.size() - offset, entry.size, !entry.tree && entry.packed});
  }
  return copy;
}

void TraceIndex::SessionsCopy::append_pretty(std::string& out) const {
  std::string scratch;
  append_pretty_list(out, pieces_.size(), [&](std::size_t at) {
    const Piece& piece = pieces_[at];
    return unpacked(packer_.get(), std::string_view(texts_).substr(piece.offset, piece.length), piece.size,
                    piece.packed, scratch);
  });
}

// The keys stored in an open entry date from before it was opened, or were never set if it was
// appended, so they are read from its tree.
SummaryKeys TraceIndex::keys(std::size_t at) const {
  const Entry& entry = held_->entries[at];
  return entry.tree ? summary_keys(*entry.tree) : entry.keys;
}

// Finds by halving, which needs the entries in ascending order numbers. An order whose entry has
// been taken out gives nothing.
std::optional<std::size_t> TraceIndex::position_of(std::uint64_t order) const {
  const auto& entries = held_->entries;
  auto found = std::lower_bound(entries.begin(), entries.end(), order,
                                [](const Entry& entry, std::uint64_t wanted) { return entry.order < wanted; });
  if (found == entries.end() || found->order != order) return std::nullopt;
  return static_cast<std::size_t>(found - entries.begin());
}

// Returns the matches ascending and without repeats, the form take needs. Closed entries come from
// the map and open ones from their trees.
std::vector<std::size_t> TraceIndex::positions_by(const std::unordered_multimap<std::size_t, std::uint64_t>& map,
                                                  std::string_view wanted, bool by_id) const {
  const auto matches = [&](const SummaryKeys& keys) { return (by_id ? keys.id : conversation_of(keys)) == wanted; };
  std::vector<std::size_t> positions;
  auto [first, last] = map.equal_range(hash_of(wanted));
  for (auto it = first; it != last; ++it) {
    auto at = position_of(it->second);
    // The keys are compared in full, because the map only promises an equal hash.
    if (at && matches(held_->entries[*at].keys)) positions.push_back(*at);
  }
  // An open summary may have changed since it was opened: it is read as it is now.
  for (std::size_t at : held_->opened) {
    if (held_->entries[at].tree && matches(summary_keys(*held_->entries[at].tree))) positions.push_back(at);
  }
  // A position used repeatedly stands in opened several times, so repeats are removed after
  // sorting.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

std::vector<std::size_t> TraceIndex::positions_of(std::string_view id) const {
  return positions_by(held_->by_id, id, true);
}

std::vector<std::size_t> TraceIndex::positions_in_conversation(std::string_view key) const {
  // Open summaries without a conversation key read as empty and would all match an empty one.
  if (key.empty()) return {};
  return positions_by(held_->by_conversation, key, false);
}

// Compares updatedAt as text and breaks ties by the lower order number. A summary without the
// member has an empty date and therefore sorts as the oldest.
std::optional<std::size_t> TraceIndex::oldest(const std::function<bool(const SummaryKeys&)>& wanted) const {
  // The summaries kept as text are visited oldest first: only those refused come
  // before the first one taken, and the open ones are few.
  std::optional<std::pair<std::string_view, std::uint64_t>> best;
  for (const auto& [updated, order] : held_->by_updated) {
    auto at = position_of(order);
    if (at && wanted(held_->entries[*at].keys)) {
      best.emplace(updated, order);
      break;
    }
  }
  for (std::size_t at : held_->opened) {
    const Entry& entry = held_->entries[at];
    if (!entry.tree) continue;
    // Dates of open summaries are read from the trees, because these entries are absent from
    // by_updated. The cheaper date comparison comes first, so keys are built only for a candidate
    // that would win.
    const std::pair<std::string_view, std::uint64_t> candidate(updated_at_of(*entry.tree), entry.order);
    if ((!best || candidate < *best) && wanted(summary_keys(*entry.tree))) best = candidate;
  }
  if (!best) return std::nullopt;
  return position_of(best->second);
}

bool TraceIndex::any_titled() const {
  // The counter covers closed entries only, so the open ones are looked at when it is zero.
  if (held_->titled > 0) return true;
  return std::any_of(held_->opened.begin(), held_->opened.end(), [&](std::size_t at) {
    const Entry& entry = held_->entries[at];
    return entry.tree && summary_keys(*entry.tree).titled;
  });
}

// Positions must be ascending and distinct: erasing from the back leaves the earlier ones valid.
// With 1 and 4, entry 4 goes first and 1 still names the same entry.
TraceIndex::Taken TraceIndex::take(const std::vector<std::size_t>& positions) {
  std::vector<std::uint64_t> opened_orders;
  for (std::size_t at : held_->opened) opened_orders.push_back(held_->entries[at].order);
  Taken taken;
  for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
    Entry& entry = held_->entries[*at];
    // Must precede the move, which empties the keys it looks up. An open entry has no pairs in the
    // maps.
    if (!entry.tree) drop_keys(*held_, entry);
    taken.entries_.emplace_back(*at, std::move(entry));
    held_->entries.erase(held_->entries.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  // The listed positions are wrong after the erasures, so they are found again by order number;
  // entries just taken drop out.
  reopen(opened_orders);
  return taken;
}

// Undoes take, inserting in ascending position so that each entry lands where it stood: after 4
// and 1 were taken, 1 goes in first and then 4. Any other change of the earlier positions in
// between would break the order that position_of relies on.
void TraceIndex::put_back(Taken taken) {
  std::vector<std::uint64_t> opened_orders;
  for (std::size_t at : held_->opened) opened_orders.push_back(held_->entries[at].order);
  for (auto entry = taken.entries_.rbegin(); entry != taken.entries_.rend(); ++entry) {
    if (entry->second.tree) {
      // An entry taken while open returns open and is listed as recently used; a closed one gets
      // its map pairs back instead.
      opened_orders.push_back(entry->second.order);
    } else {
      index_keys(*held_, entry->second);
    }
    held_->entries.insert(held_->entries.begin() + static_cast<std::ptrdiff_t>(entry->first), std::move(entry->second));
  }
  reopen(opened_orders);
}

// Keeps the given sequence, since close_open reads it as the order of use.
void TraceIndex::reopen(const std::vector<std::uint64_t>& orders) {
  held_->opened.clear();
  for (std::uint64_t order : orders) {
    if (auto at = position_of(order)) held_->opened.push_back(*at);
  }
}

}  // namespace qv::traces
