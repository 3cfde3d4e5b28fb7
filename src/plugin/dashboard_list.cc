#include "plugin/dashboard_list.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reader.h"
#include "base/json_tokens.h"
#include "plugin/constants.h"

namespace plugin {

bool operator==(const dashboardList& a, const dashboardList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Builds one dashboardList. Hits view the list's text (the answer, where a string is written
// there as it is) or a decoded string the list keeps.
class dashboardListBuilder {
 public:
  // REQUIRES: text is stored on the heap, not inside the string object (so that its bytes stay
  // where they are when the list is moved).
  explicit dashboardListBuilder(std::string text) { list_.text_ = std::move(text); }

  const std::string& text() const { return list_.text_; }
  std::size_t hits() const { return list_.hits_.size(); }
  std::size_t tags() const { return list_.tags_.size(); }

  // Room for about this many hits and tags in all (a guess: more may be added).
  void expect(std::size_t hits, std::size_t tags) {
    list_.hits_.reserve(hits);
    if (tags > list_.tags_.capacity()) growTags(tags);
  }

  // A view of s, which the list keeps.
  std::string_view keep(std::string s) {
    if (s.empty()) return {};
    return list_.decoded_.emplace_back(std::move(s));
  }

  // Strings kept after mark() are dropped again by rollback().
  std::size_t mark() const { return list_.decoded_.size(); }
  void rollback(std::size_t mark) {
    while (list_.decoded_.size() > mark) list_.decoded_.pop_back();
  }

  // Adds a hit with these tags in place of hit.Tags.
  void addHit(dashboardHit hit, std::span<const std::string_view> tags) {
    hit.Tags = {};
    if (!tags.empty()) {
      auto& all = list_.tags_;
      if (all.capacity() - all.size() < tags.size()) {
        growTags(std::max(2 * all.capacity(), all.size() + tags.size()));
      }
      const std::size_t first = all.size();
      all.insert(all.end(), tags.begin(), tags.end());
      hit.Tags = std::span<const std::string_view>(all.data() + first, tags.size());
    }
    list_.hits_.push_back(hit);
  }

  dashboardList finish() && { return std::move(list_); }

 private:
  // Moves the tags to a larger block, and the hits' views of them with them.
  void growTags(std::size_t capacity) {
    std::vector<std::string_view> larger;
    larger.reserve(capacity);
    larger.assign(list_.tags_.begin(), list_.tags_.end());
    for (auto& h : list_.hits_) {
      if (h.Tags.empty()) continue;
      h.Tags = std::span<const std::string_view>(
          larger.data() + (h.Tags.data() - list_.tags_.data()), h.Tags.size());
    }
    list_.tags_ = std::move(larger);
  }

  dashboardList list_;
};

namespace {

// A key of a hit by its position in hitKeys; `unknownKey` for a key that is not one of them.
using key = std::size_t;
constexpr key unknownKey = hitKeyCount;

// How the fast reader reads each key's value, and the member a kept value goes to (nullptr for
// a value that is only checked), from hitKeys; an unknown key's last. The tags go to the list's
// own array. Arrays of their own rather than one of records: the reader indexes each with the key
// it has just found, once per member.
enum class valueKind : std::uint8_t { number, text, texts, flag, unknown };
constexpr auto keyKinds = [] {
  std::array<valueKind, hitKeyCount + 1> kinds{};
  for (std::size_t k = 0; k < hitKeyCount; ++k) {
    const hitKey& h = hitKeys[k];
    kinds[k] = h.number != nullptr  ? valueKind::number
               : h.text != nullptr  ? valueKind::text
               : h.texts != nullptr ? valueKind::texts
                                    : valueKind::flag;
  }
  kinds[unknownKey] = valueKind::unknown;
  return kinds;
}();
constexpr auto keptStrings = [] {
  std::array<std::string_view dashboardHit::*, hitKeyCount + 1> to{};
  for (std::size_t k = 0; k < hitKeyCount; ++k) to[k] = hitKeys[k].hitText;
  return to;
}();
constexpr auto keptFlags = [] {
  std::array<bool dashboardHit::*, hitKeyCount + 1> to{};
  for (std::size_t k = 0; k < hitKeyCount; ++k) to[k] = hitKeys[k].hitFlag;
  return to;
}();

// Each key's name and closing quote, to compare sixteen bytes at once.
static_assert(std::all_of(std::begin(hitKeys), std::end(hitKeys),
                          [](const hitKey& k) { return k.name.size() < 16; }),
              "a key and its closing quote must fit in sixteen bytes");
struct keyPattern {
  char bytes[16] = {};
  unsigned mask = 0;  // the bytes that count
};
struct keyPatterns {
  keyPattern of[hitKeyCount];
  constexpr keyPatterns() : of() {
    for (std::size_t k = 0; k < hitKeyCount; ++k) {
      const std::string_view name = hitKeys[k].name;
      for (std::size_t i = 0; i < name.size(); ++i) of[k].bytes[i] = name[i];
      of[k].bytes[name.size()] = '"';
      of[k].mask = (1u << (name.size() + 1)) - 1;
    }
  }
};
constexpr keyPatterns keyPatternTable;

// True when the key whose text starts at `raw` (after its opening quote) is written exactly as
// k's name. REQUIRES: 16 readable bytes at raw (the answer's padding guarantees them).
bool isKey(const char* raw, key k) {
  if (k == unknownKey) return false;
  const keyPattern& p = keyPatternTable.of[k];
#if defined(__SSE2__)
  const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
  const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.bytes));
  const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want)));
  return (same & p.mask) == p.mask;
#else
  for (std::size_t i = 0; (p.mask >> i & 1) != 0; ++i) {
    if (raw[i] != p.bytes[i]) return false;
  }
  return true;
#endif
}

key keyOf(std::string_view name) {
  for (key k = 0; k < hitKeyCount; ++k) {
    if (hitKeys[k].name == name) return k;
  }
  for (key k = 0; k < hitKeyCount; ++k) {
    if (base::jsonKeyFoldEqual(hitKeys[k].name, name)) return k;
  }
  return unknownKey;
}

namespace od = simdjson::ondemand;

// The value of a simdjson result, in place, or null on an error. Taking it out with get() copies
// it through memory, which stalls the load that follows on every member read.
template <class T>
T* take(simdjson::simdjson_result<T>& r) {
  if (r.error() != simdjson::SUCCESS) return nullptr;
  T&& v = std::move(r).value_unsafe();
  return &v;
}

// Reads a well-formed answer with simdjson's On-Demand API into a builder, or says that the
// Go-compatible reader must decide. simdjson's first stage has checked the whole input for valid
// UTF-8, closed strings and control characters in strings; everything else Go's reader checks
// (separators, escapes, number and literal syntax, the values' types) is checked here, also in
// values that are skipped.
class fastReader {
 public:
  enum class outcome { done, fallBack, deadline };

  explicit fastReader(dashboardListBuilder& out) : out_(out) {}

  outcome read(od::document& doc, std::string_view body) {
    auto array = doc.get_array();
    od::array* hits = take(array);
    if (hits == nullptr) return outcome::fallBack;
    std::size_t n = 0;
    for (auto item : *hits) {
      // The Go reader counts a step per element and one for the closing bracket.
      outcome stop = outcome::done;
      od::value* element = next(item, stop);
      if (element == nullptr) return stop;
      od::value& v = *element;
      od::json_type type;
      if (v.type().get(type) != simdjson::SUCCESS) return outcome::fallBack;
      if (++n == hitsToMeasure) expectMore(body, v.raw_json_token().data());
      if (type == od::json_type::null) {
        if (token(v) != "null") return outcome::fallBack;
        out_.addHit(dashboardHit{}, {});
        continue;
      }
      if (type != od::json_type::object) return outcome::fallBack;
      if (outcome o = readHit(v); o != outcome::done) return o;
    }
    if (clock_.step()) return outcome::deadline;
    // Nothing but space may follow the array.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return outcome::fallBack;
    return outcome::done;
  }

 private:
  // The next element or member of an iteration, after the step the Go reader counts for it; or
  // nullptr with `stop` saying why: the deadline passed, or simdjson found an error.
  template <class T>
  T* next(simdjson::simdjson_result<T>& item, outcome& stop) {
    if (clock_.step()) {
      stop = outcome::deadline;
      return nullptr;
    }
    T* e = take(item);
    if (e == nullptr) stop = outcome::fallBack;
    return e;
  }

  // The text of a scalar value as written, without the space after it.
  static std::string_view token(od::value& v) {
    std::string_view t = v.raw_json_token();
    // simdjson skips a scalar that is followed by ':' as a key and goes on past the ':', so such
    // text would pass; no valid value is followed by ':'. The answer's padding makes the byte
    // after the last token readable.
    if (t.data()[t.size()] == ':') return {};
    // Every byte that may end a token is above ' ', every space at or below it.
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ' &&
           base::isJSONSpace(t.back())) {
      t.remove_suffix(1);
    }
    return t;
  }

  // Decodes the string literal `lit` (quotes included) into a view of the answer, or of a
  // scratch string when it has escapes (then `escaped` is set); false when it is not
  // well-formed.
  bool decodeString(std::string_view lit, std::string_view& out, bool& escaped) {
    if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
    const char* end = lit.data() + lit.size() - 1;
    const char* q = base::findQuoteOrEscape(lit.data() + 1);
    escaped = q != end;
    if (!escaped) {
      out = lit.substr(1, lit.size() - 2);
      return true;
    }
    if (*q != '\\' || !base::unquoteJSONString(lit, scratch_)) return false;
    out = scratch_;
    return true;
  }

  // decodeString for a string the list keeps.
  bool keptString(std::string_view lit, std::string_view& out) {
    bool escaped = false;
    if (!decodeString(lit, out, escaped)) return false;
    if (escaped) out = out_.keep(scratch_);
    return true;
  }

  // decodeString for a string that is only checked.
  bool validString(std::string_view lit) {
    std::string_view s;
    bool escaped = false;
    return decodeString(lit, s, escaped);
  }

  // The decoded key of a member; false when it is not a well-formed string.
  bool memberKey(od::field& f, std::string_view& name) { return memberKey(f.key().raw(), name); }

  // `start`: just after the key's opening quote.
  bool memberKey(const char* start, std::string_view& name) {
    // The first stage has seen the closing quote, so these scans end.
    const char* p = base::findQuoteOrEscape(start);
    if (*p == '"') {
      name = std::string_view(start, p - start);
      return true;
    }
    while (*p != '"') p += *p == '\\' ? 2 : 1;
    if (!base::unquoteJSONString(std::string_view(start - 1, p - start + 2), keyScratch_)) {
      return false;
    }
    name = keyScratch_;
    return true;
  }

  // A string field: a string replaces `out` (when kept), null leaves it.
  bool stringField(od::value& v, std::string_view* out) {
    const std::string_view t = token(v);
    if (t == "null") return true;
    if (out == nullptr) return validString(t);
    return keptString(t, *out);
  }

  // An int64 field whose value is not kept: a number in range or null.
  bool int64Field(od::value& v) {
    const std::string_view t = token(v);
    return t == "null" || base::isJSONInt64(t);
  }

  // The tags: an array of strings (null elements keep what an earlier "tags" left there, as Go
  // reuses the elements of a slice), or null for none.
  outcome tagsField(od::value& v) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return outcome::fallBack;
    if (type == od::json_type::null) {
      if (token(v) != "null") return outcome::fallBack;
      tags_.clear();
      return outcome::done;
    }
    if (type != od::json_type::array) return outcome::fallBack;
    auto array = v.get_array();
    od::array* list = take(array);
    if (list == nullptr) return outcome::fallBack;
    std::size_t i = 0;
    for (auto item : *list) {
      outcome stop = outcome::done;
      od::value* e = next(item, stop);
      if (e == nullptr) return stop;
      if (i >= tags_.size()) tags_.emplace_back();
      const std::string_view t = token(*e);
      if (t != "null" && !keptString(t, tags_[i])) return outcome::fallBack;
      ++i;
    }
    if (clock_.step()) return outcome::deadline;
    tags_.resize(i);
    return outcome::done;
  }

  // A lenient bool: decided by the raw text of any value (readFlexibleBool).
  bool flagField(od::value& v, bool& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      out = false;  // the text starts with '{' or '['
      return check(v, 0);
    }
    if (!check(v, 0)) return false;
    readFlexibleBool(out, token(v));
    return true;
  }

  // Checks a value that is not kept as Go's reader would while skipping it.
  bool check(od::value& v, int depth) {
    // Deeper values are left to the Go reader, which has no recursion to run out of stack with.
    if (depth > maxCheckDepth) return false;
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::object: {
        auto object = v.get_object();
        od::object* members = take(object);
        if (members == nullptr) return false;
        for (auto item : *members) {
          od::field* f = take(item);
          std::string_view name;
          if (f == nullptr || !memberKey(*f, name) || !check(f->value(), depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::array: {
        auto array = v.get_array();
        od::array* elements = take(array);
        if (elements == nullptr) return false;
        for (auto item : *elements) {
          od::value* e = take(item);
          if (e == nullptr || !check(*e, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string:
        return validString(token(v));
      case od::json_type::number:
        return base::isJSONNumber(token(v));
      case od::json_type::boolean: {
        const std::string_view t = token(v);
        return t == "true" || t == "false";
      }
      case od::json_type::null:
        return token(v) == "null";
    }
    return false;
  }

  // The value of key k into `hit`, as the key's kind is read.
  outcome readValue(key k, od::value& value, dashboardHit& hit) {
    const valueKind kind = keyKinds[k];
    bool ok = true;
    // Most values are strings: they are decided first.
    if (kind == valueKind::text) {
      std::string_view dashboardHit::*const kept = keptStrings[k];
      ok = stringField(value, kept == nullptr ? nullptr : &(hit.*kept));
    } else if (kind == valueKind::number) {
      ok = int64Field(value);
    } else if (kind == valueKind::texts) {
      return tagsField(value);
    } else if (kind == valueKind::flag) {
      bool dropped = false;
      ok = flagField(value, keptFlags[k] == nullptr ? dropped : hit.*keptFlags[k]);
    } else {
      ok = check(value, 0);
    }
    return ok ? outcome::done : outcome::fallBack;
  }

  outcome readHit(od::value& v) {
    auto object = v.get_object();
    od::object* members = take(object);
    if (members == nullptr) return outcome::fallBack;
    const std::size_t mark = out_.mark();
    dashboardHit hit;
    tags_.clear();
    std::size_t previous = startSlot;
    for (auto item : *members) {
      // The Go reader counts a step per member and one for the closing brace.
      outcome stop = outcome::done;
      od::field* member = next(item, stop);
      if (member == nullptr) return stop;
      od::field& f = *member;
      const char* rawKey = f.key().raw();
      key k = follows_[previous];
      if (!isKey(rawKey, k)) {
        std::string_view name;
        if (!memberKey(rawKey, name)) return outcome::fallBack;
        k = keyOf(name);
      }
      follows_[previous] = k;
      previous = k;
      if (outcome o = readValue(k, f.value(), hit); o != outcome::done) return o;
    }
    if (clock_.step()) return outcome::deadline;
    if (isExcludedDashboardUID(hit.UID)) {
      out_.rollback(mark);
    } else {
      out_.addHit(hit, tags_);
    }
    return outcome::done;
  }

  // Answers list hits of much the same size: the first ones tell how many the rest hold, so
  // that the list is allocated once rather than grown step by step. The guess counts at least
  // 64 bytes a hit and 16 a tag, so that a few small hits first cannot make it huge.
  void expectMore(std::string_view body, const char* at) {
    const auto seen = static_cast<std::size_t>(at - body.data());
    const std::size_t hits = out_.hits();
    if (hits == 0) return;
    const std::size_t total = body.size() / std::max<std::size_t>(seen / hits, 64);
    const std::size_t guess = total + total / 16 + 16;
    out_.expect(guess, std::min(guess * out_.tags() / hits + 16, body.size() / 16));
  }

  static constexpr int maxCheckDepth = 512;
  static constexpr std::size_t hitsToMeasure = 64;

  // Hits list their keys in one order: the key that followed each key (or came first, at
  // startSlot) last time is tried first.
  static constexpr std::size_t startSlot = unknownKey + 1;
  key follows_[startSlot + 1] = {};

  dashboardListBuilder& out_;
  base::decodeStepClock clock_;
  std::vector<std::string_view> tags_;  // of the hit being read
  std::string scratch_;                 // a string with escapes, decoded
  std::string keyScratch_;              // a key with escapes, decoded
};

}  // namespace

base::result<dashboardList> decodeDashboardsGoReader(std::string_view body) {
  std::vector<JsonDashboard> all;
  if (base::error err =
          base::unmarshalJSONArray(body, all, jsonDashboardSpec(), "[]plugin.JsonDashboard")) {
    return err;
  }
  // The kept strings, one after another, are the list's text.
  std::size_t size = 0;
  for (const auto& d : all) {
    if (isExcludedDashboardUID(d.UID)) continue;
    forEachHitKey([&](auto i) {
      constexpr hitKey k = hitKeys[i];
      if constexpr (k.hitText != nullptr) size += (d.*k.text).size();
      if constexpr (k.hitTexts != nullptr) {
        for (const auto& t : d.*k.texts) size += t.size();
      }
    });
  }
  std::string text;
  text.reserve(std::max<std::size_t>(size, 16));  // on the heap, and never regrown below
  auto add = [&text](const std::string& s) {
    text.append(s);
    return std::string_view(text).substr(text.size() - s.size());
  };
  std::vector<std::pair<dashboardHit, std::size_t>> hits;  // and the number of tags
  std::vector<std::string_view> tags;
  for (const auto& d : all) {
    if (isExcludedDashboardUID(d.UID)) continue;
    dashboardHit hit;
    std::size_t tagCount = 0;
    forEachHitKey([&](auto i) {
      constexpr hitKey k = hitKeys[i];
      if constexpr (k.hitText != nullptr) hit.*k.hitText = add(d.*k.text);
      if constexpr (k.hitFlag != nullptr) hit.*k.hitFlag = d.*k.flag;
      if constexpr (k.hitTexts != nullptr) {
        for (const auto& t : d.*k.texts) tags.push_back(add(t));
        tagCount = (d.*k.texts).size();
      }
    });
    hits.emplace_back(hit, tagCount);
  }
  dashboardListBuilder out(std::move(text));
  out.expect(hits.size(), tags.size());
  std::size_t first = 0;
  for (const auto& [hit, count] : hits) {
    out.addHit(hit, std::span<const std::string_view>(tags).subspan(first, count));
    first += count;
  }
  return std::move(out).finish();
}

base::result<dashboardList> decodeDashboards(std::string body) {
  // Only an array can be read without an error; anything else is quickly the Go reader's.
  const auto first = std::find_if_not(body.begin(), body.end(), base::isJSONSpace);
  if (first == body.end() || *first != '[') return decodeDashboardsGoReader(body);

  // simdjson reads a little past the end: spaces there keep it from seeing anything else.
  const std::size_t size = body.size();
  body.append(simdjson::SIMDJSON_PADDING, ' ');
  dashboardListBuilder out(std::move(body));
  const std::string_view answer(out.text().data(), size);
  // The parser keeps its buffers (about four bytes per JSON token of the largest answer so far)
  // for the next answer read on this thread.
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(answer, out.text().size())).get(doc) !=
      simdjson::SUCCESS) {
    return decodeDashboardsGoReader(answer);
  }
  switch (fastReader(out).read(doc, answer)) {
    case fastReader::outcome::done:
      return std::move(out).finish();
    case fastReader::outcome::deadline:
      return base::makeError<base::decodeDeadlineError>();
    case fastReader::outcome::fallBack:
      break;
  }
  return decodeDashboardsGoReader(answer);
}

}  // namespace plugin
