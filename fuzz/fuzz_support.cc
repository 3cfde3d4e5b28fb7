/*
 * Backs the fuzz targets with property checks, fixtures and input splitting; a property that does
 * not hold ends in fail(), which prints and aborts. JSON text is first taken by the shared reader
 * and then walked byte by byte by canonicalForm. Dashboard lists are written, put through that
 * check, read back with dashboardReader and compared with asWritten(). Two static tables of hashes
 * carry over from one input to the next. Dashboard's fields are spelled out in spec(),
 * asWritten(), checkSameRecord(), hashOf() and checkSameDashboards(), so a new field has to go
 * into all five.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "plugin/grafana_client.h"
#include "plugin/route.h"

namespace fuzz {
namespace {

// The cut is made on raw bytes before quoting, so the quoted text can be longer than 2000
// characters and the cut can split a multi-byte character. The dots follow the quoted text, which
// keeps them apart from dots in the input.
std::string printable(std::string_view s) {
  std::string q = base::goQuote(s.substr(0, 2000));
  if (s.size() > 2000) q += "...";
  return q;
}

// Finds where a JSON document leaves the form our writer gives it, as Go's encoder with HTML
// escaping gives it: no space between tokens; in strings, \" \\ \n \r \t, \u00xx (lower-case
// hex) for the other control bytes and for < > &, \ufffd for a byte that is not UTF-8, \u2028 and
// \u2029, and every other character as it is; numbers and literals valid. One pass, so that large
// answers are cheap to check.
class canonicalForm {
 public:
  explicit canonicalForm(std::string_view doc) : doc_(doc) {}

  // Empty when the whole document is one value in that form; otherwise what is wrong, and where.
  std::string problem() {
    // A false from value() has already recorded its message through wrong(), so only leftover text
    // needs reporting here.
    if (value() && at_ != doc_.size()) wrong("text after the value");
    return problem_;
  }

 private:
  // Returns false so that a caller can report and give up in one statement. The offset is where
  // reading stood, which may be just past the culprit: for the document "\/" with its quotes,
  // escape() has already consumed the slash and the offset is 3.
  bool wrong(std::string_view what) {
    if (problem_.empty()) problem_ = std::string(what) + " at offset " + std::to_string(at_);
    return false;
  }
  bool more() const { return at_ < doc_.size(); }
  // Needs more() to hold, since indexing a string_view at its end is undefined.
  char peek() const { return doc_[at_]; }
  // Moves on only when c is next; at the end of the document it returns false like any mismatch,
  // so callers need no more() of their own.
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (doc_.substr(at_, word.size()) != word) return wrong("not a JSON value");
    at_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }
  bool number() {
    take('-');
    // A leading zero stands alone: for 01 this takes the 0 and returns, and the 1 is then found by
    // the caller as text after the value or as a missing comma or bracket.
    if (!take('0') && !digits()) return wrong("not a number");
    if (take('.') && !digits()) return wrong("no digits after the decimal point");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return wrong("no digits in the exponent");
    }
    return true;
  }
  // Reads exactly four digits, most significant first: 00e9 gives 14 * 16 + 9 = 233. Upper-case
  // digits are refused because the writer does not use them.
  bool hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (!more()) return wrong("string ends in an escape");
      const char c = peek();
      if (c >= '0' && c <= '9') {
        v = v * 16 + static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
      } else {
        return wrong("not a lower-case hex digit in a \\u escape");
      }
    }
    return true;
  }
  bool escape() {
    if (!more()) return wrong("string ends in an escape");
    const char c = doc_[at_++];
    if (c == '"' || c == '\\' || c == 'n' || c == 'r' || c == 't') return true;
    if (c != 'u') return wrong("an escape the writer does not use");
    unsigned v = 0;
    if (!hex4(v)) return false;
    const bool control = v < 0x20 && v != '\n' && v != '\r' && v != '\t';
    const bool html = v == '<' || v == '>' || v == '&';
    if (control || html || v == 0xFFFD || v == 0x2028 || v == 0x2029) return true;
    return wrong("a character escaped that the writer writes as it is");
  }
  bool string() {
    if (!take('"')) return wrong("not a string");
    for (;;) {
      if (!more()) return wrong("string not closed");
      // Made unsigned so that bytes from 0x80 up do not turn negative where char is signed and
      // fall into the control byte test below.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return wrong("a control byte not escaped");
      if (c == '<' || c == '>' || c == '&') return wrong("an HTML character not escaped");
      if (c < 0x80) {
        ++at_;
        continue;
      }
      const base::decodedRune d = base::decodeRune(doc_.substr(at_));
      // Width tells a bad byte from a real U+FFFD in the text: the real one takes three bytes and
      // is allowed as it is.
      if (d.width == 1 && d.rune == base::replacementChar) return wrong("a byte that is not UTF-8");
      if (d.rune == 0x2028 || d.rune == 0x2029) return wrong("U+2028 or U+2029 not escaped");
      at_ += d.width;
    }
  }
  bool value() {
    // Bounds the recursion through valueAt(): the 10000th nested value is accepted and the next
    // refused. Leaving without the decrement does no harm, as a failure ends the whole pass.
    if (++depth_ > 10000) return wrong("nested too deep");
    const bool ok = valueAt();
    --depth_;
    return ok;
  }
  // No branch skips white space, so [1, 2] fails at offset 3, where a value should start. The
  // loops demand another member after each comma, which refuses [1,] as well. Repeated keys in an
  // object are not looked for.
  bool valueAt() {
    if (!more()) return wrong("no value");
    switch (peek()) {
      case '"':
        return string();
      case '{':
        ++at_;
        if (take('}')) return true;
        do {
          if (!string()) return false;
          if (!take(':')) return wrong("no colon after a key");
          if (!value()) return false;
        } while (take(','));
        return take('}') || wrong("object not closed");
      case '[':
        ++at_;
        if (take(']')) return true;
        do {
          if (!value()) return false;
        } while (take(','));
        return take(']') || wrong("array not closed");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return wrong("not a JSON value");
    }
  }

  std::string_view doc_;
  std::size_t at_ = 0;
  int depth_ = 0;
  std::string problem_;
};

// Reads writeDashboards output back into records.
struct dashboardReader {
  // Anything but an opened object leaves the map as it was. The value is read straight into the
  // entry that operator[] makes, so a repeated key reaches the same entry.
  static void queryMatchValues(base::jsonReader& r, plugin::Dashboard& d,
                               const base::jsonField<plugin::Dashboard>&) {
    if (r.beginObject("map[string]string") != base::jsonReader::open::value) return;
    std::string_view key;
    while (r.nextKey(key)) {
      std::string k(key);
      r.readString(d.QueryMatchValues[k], "string");
    }
  }

  static const base::jsonRecordSpec<plugin::Dashboard>& spec() {
    using plugin::Dashboard;
    // Built on the first call and shared afterwards. The names have to match the keys
    // writeDashboards puts out, or the field does not read back.
    static const base::jsonRecordSpec<Dashboard> s(
        "plugin.Dashboard",
        {
            base::jsonString<&Dashboard::UID>("uid"),
            base::jsonString<&Dashboard::Title>("title"),
            base::jsonString<&Dashboard::URL>("url"),
            base::jsonString<&Dashboard::Slug>("slug"),
            base::jsonString<&Dashboard::Type>("type"),
            base::jsonStrings<&Dashboard::Tags>("tags"),
            base::jsonBool<&Dashboard::IsStarred>("isStarred"),
            base::jsonString<&Dashboard::QueryMatchType>("queryMatchType"),
            {"queryMatchValues", queryMatchValues, "map[string]string", {}, nullptr},
            base::jsonString<&Dashboard::FolderUID>("folderUid"),
            base::jsonString<&Dashboard::FolderTitle>("folderTitle"),
            base::jsonString<&Dashboard::FolderURL>("folderUrl"),
            base::jsonString<&Dashboard::ParentTitle>("parentTitle"),
            base::jsonString<&Dashboard::ParentURL>("parentUrl"),
            base::jsonString<&Dashboard::Description>("description"),
        });
    return s;
  }
};

// d as it reads back from JSON: strings made valid UTF-8 (map keys too: two keys that become
// the same keep the value written last, that is of the greater original key).
plugin::Dashboard asWritten(const plugin::Dashboard& d) {
  plugin::Dashboard out;
  out.UID = validUTF8(d.UID);
  out.Title = validUTF8(d.Title);
  out.URL = validUTF8(d.URL);
  out.Slug = validUTF8(d.Slug);
  out.Type = validUTF8(d.Type);
  for (const auto& t : d.Tags) out.Tags.push_back(validUTF8(t));
  out.IsStarred = d.IsStarred;
  out.QueryMatchType = validUTF8(d.QueryMatchType);
  // For example, the keys "\xfe" and "\xff" both become U+FFFD, and the value of "\xff", visited
  // later, stays.
  for (const auto& [k, v] : d.QueryMatchValues) out.QueryMatchValues[validUTF8(k)] = validUTF8(v);
  out.FolderUID = validUTF8(d.FolderUID);
  out.FolderTitle = validUTF8(d.FolderTitle);
  out.FolderURL = validUTF8(d.FolderURL);
  out.ParentTitle = validUTF8(d.ParentTitle);
  out.ParentURL = validUTF8(d.ParentURL);
  out.Description = validUTF8(d.Description);
  return out;
}

void checkSameRecord(const plugin::Dashboard& got, const plugin::Dashboard& want,
                     std::string_view what) {
  // The message is put together only after a mismatch, and the lambda passes both texts to fail();
  // tags, the flag and the map are reported by name alone.
  auto same = [&](const std::string& g, const std::string& w, std::string_view field) {
    if (g != w)
      fail(std::string(what) + ": field " + std::string(field) + " reads back changed", g, w);
  };
  same(got.UID, want.UID, "uid");
  same(got.Title, want.Title, "title");
  same(got.URL, want.URL, "url");
  same(got.Slug, want.Slug, "slug");
  same(got.Type, want.Type, "type");
  check(got.Tags == want.Tags, std::string(what) + ": tags read back changed");
  check(got.IsStarred == want.IsStarred, std::string(what) + ": isStarred read back changed");
  same(got.QueryMatchType, want.QueryMatchType, "queryMatchType");
  check(got.QueryMatchValues == want.QueryMatchValues,
        std::string(what) + ": queryMatchValues read back changed");
  same(got.FolderUID, want.FolderUID, "folderUid");
  same(got.FolderTitle, want.FolderTitle, "folderTitle");
  same(got.FolderURL, want.FolderURL, "folderUrl");
  same(got.ParentTitle, want.ParentTitle, "parentTitle");
  same(got.ParentURL, want.ParentURL, "parentUrl");
  same(got.Description, want.Description, "description");
}

// Hashes of what passed a costly check, so that the same thing is not checked again. A fixed
// table: nothing is allocated that outlives the run (libFuzzer would take that for a leak and
// run the input again to look for it). A slot holds the last hash that fell into it.
class checkedTable {
 public:
  // Setting the low bit keeps a stored hash from being 0, the mark of an empty slot, so hash 0 is
  // not taken as present in a fresh table. Nothing is lost by it: the table size is even, so
  // hashes 4 and 5 are both stored as 5 but in slots 4 and 5.
  bool has(std::size_t hash) const { return slots_[hash % slots_.size()] == (hash | 1); }
  void add(std::size_t hash) { slots_[hash % slots_.size()] = hash | 1; }

 private:
  std::array<std::size_t, 1 << 16> slots_{};
};

// The result depends on the order of the calls, so swapping two fields changes the hash. The
// arithmetic is unsigned and may wrap.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Every field of every record, each string with its length so that moving bytes between fields
// changes the hash.
std::size_t hashOf(const std::vector<plugin::Dashboard>& list) {
  std::size_t h = list.size();
  auto add = [&h](std::string_view s) {
    h = mix(h, s.size());
    h = mix(h, std::hash<std::string_view>{}(s));
  };
  for (const auto& d : list) {
    for (const std::string* s :
         {&d.UID, &d.Title, &d.URL, &d.Slug, &d.QueryMatchType, &d.FolderUID, &d.FolderTitle,
          &d.FolderURL, &d.ParentTitle, &d.ParentURL, &d.Description})
      add(*s);
    add(d.Type);
    // The count goes in before the tags, as it does for the map below, so that an entry moved from
    // one variable-length list to what follows it changes the hash.
    h = mix(h, d.Tags.size());
    for (const auto& t : d.Tags) add(t);
    h = mix(h, d.IsStarred ? 1 : 2);
    h = mix(h, d.QueryMatchValues.size());
    for (const auto& [k, v] : d.QueryMatchValues) {
      add(k);
      add(v);
    }
  }
  return h;
}

}  // namespace

// The precision argument is needed because a string_view need not end in NUL. With both texts
// empty, as from check(), the got and want lines are left out.
void fail(std::string_view what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!got.empty() || !want.empty()) {
    std::fprintf(stderr, "  got:  %s\n  want: %s\n", printable(got).c_str(),
                 printable(want).c_str());
  }
  std::abort();
}

// Each bad byte grows to the three bytes of U+FFFD, so "a\xff" gives four bytes and the reserved
// size is only a starting point. The loop ends because decodeRune is given non-empty text and its
// width is removed each time round.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::decodedRune d = base::decodeRune(s);
    if (d.width == 1 && d.rune == base::replacementChar) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

void checkCanonicalJSON(std::string_view doc, std::string_view what) {
  // Most inputs of a target give one of a few answers: an answer already found canonical is not
  // checked again.
  static checkedTable checked;
  // Taken over the text with its newline. The hash is added only at the end, after both checks
  // have passed.
  const std::size_t hash = std::hash<std::string_view>{}(doc);
  if (checked.has(hash)) return;
  std::string_view value = doc;
  // Removes one newline at most; a second one stays in the value and is refused by canonicalForm.
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  base::error err =
      base::runJSONDecode(value, false, 0, [](base::jsonReader& r) { r.skipValue(); });
  if (err) fail(std::string(what) + ": not one JSON value: " + err.text(), doc);
  const std::string problem = canonicalForm(value).problem();
  if (!problem.empty()) fail(std::string(what) + ": not in the writer's form: " + problem, doc);
  checked.add(hash);
}

std::string checkedDashboardsJSON(const std::vector<plugin::Dashboard>& list,
                                  std::string_view what) {
  std::string json;
  base::jsonWriter w(json);
  plugin::writeDashboards(w, list);
  checkCanonicalJSON(json, what);

  // The same records written the same way were read back before.
  static checkedTable checked;
  // The JSON alone would not do as a key: titles "\xff" and "\xfe" are written alike, and so are
  // lists that differ in a field the writer drops. Mixing in the records themselves makes such a
  // list go through its own comparison.
  const std::size_t hash = mix(std::hash<std::string_view>{}(json), hashOf(list));
  if (checked.has(hash)) return json;
  std::vector<plugin::Dashboard> back;
  base::error err =
      base::unmarshalJSONArray(json, back, dashboardReader::spec(), "[]plugin.Dashboard");
  if (err) fail(std::string(what) + ": dashboards do not read back: " + err.text(), json);
  // Has to come before the loop, which indexes back by the positions of list.
  check(back.size() == list.size(), std::string(what) + ": dashboard count read back changed");
  for (std::size_t i = 0; i < list.size(); ++i) checkSameRecord(back[i], asWritten(list[i]), what);
  checked.add(hash);
  return json;
}

void checkSameDashboards(const std::vector<plugin::Dashboard>& got,
                         const std::vector<plugin::Dashboard>& want, std::string_view what) {
  // Equal records write equal bytes: the answers are written only when the records differ.
  auto fields = [](const plugin::Dashboard& d) {
    // Ties references, so comparing two records copies no strings.
    return std::tie(d.UID, d.Title, d.URL, d.Slug, d.Type, d.Tags, d.IsStarred, d.QueryMatchType,
                    d.QueryMatchValues, d.FolderUID, d.FolderTitle, d.FolderURL, d.ParentTitle,
                    d.ParentURL, d.Description);
  };
  // The form with both ends also treats lists of different lengths as unequal. Unequal records are
  // not yet a failure: titles "\xff" and "\xfe" differ here but write the same bytes, and the
  // bytes decide.
  if (std::equal(got.begin(), got.end(), want.begin(), want.end(),
                 [&](const auto& a, const auto& b) { return fields(a) == fields(b); }))
    return;
  std::string a, b;
  base::jsonWriter wa(a), wb(b);
  plugin::writeDashboards(wa, got);
  plugin::writeDashboards(wb, want);
  checkEqual(a, b, what);
}

// Only the body is checked; the recorded status and headers are not looked at.
void checkErrorAnswer(int status, const std::string& msg) {
  recorder w;
  plugin::writeJSONError(w, status, msg);
  checkCanonicalJSON(w.body, "error answer");
}

std::string_view grafanaFixtureJSON() {
  return R"([
 {"id":1,"uid":"service-details","title":"Service Details","url":"/d/svc/service-details?orgId=1#top",
  "type":"dash-db","tags":["search-service","services"],"isStarred":true,"folderUid":"f1",
  "folderTitle":"Services","folderUrl":"/dashboards/f/f1/"},
 {"id":2,"uid":"protocol-details","title":"Protocol Details",
  "url":"http://grafana.example:3000/d/p/protocol-details","type":"dash-db",
  "tags":["search-transport","search-protocol"]},
 {"id":3,"uid":"endpoint-details","title":"Endpoint","url":"/d/ip/endpoint?var-ip=old&x=%zz",
  "type":"dash-db","tags":["search-ip"],"isStarred":"1"},
 {"id":4,"uid":"location-details","title":"Location \u20ac","url":"/d/loc/%E2%82%AC-%2Foverview",
  "type":"dash-db","tags":["search-location"]},
 {"id":5,"uid":"monitoring-point-details","title":"MP","url":"//grafana.example/d/mp/x?",
  "type":"dash-db","tags":["search-monitoring_point"]},
 {"id":6,"uid":"broken","title":"Broken link","url":"/d/%zz","type":"dash-db",
  "tags":["search-service"]},
 {"id":7,"uid":"web-overview","title":"Web Overview","url":"/d/web/web-overview","type":"dash-db",
  "tags":["web"],"isStarred":true},
 {"id":8,"uid":"folder","title":"A folder","url":"/dashboards/f/x/","type":"dash-folder"}
])";
}

const std::vector<plugin::Dashboard>& grafanaFixture() {
  // Decoded once, on the first call, by the same functions the Grafana answer target runs, so a
  // decoder that refuses the fixture stops any target that uses it. The reference stays valid for
  // later inputs.
  static const std::vector<plugin::Dashboard> list = [] {
    auto got = plugin::dashboardsFromGrafanaAnswer(std::string(grafanaFixtureJSON()));
    if (!got.ok()) fail("fixture does not decode: " + got.err().text());
    std::vector<plugin::Dashboard> out;
    for (const auto& jd : *got) out.push_back(plugin::toDashboard(jd));
    return out;
  }();
  return list;
}

// The parts point into data and must not outlive it. N NULs give N + 1 parts, empty ones included:
// a, NUL, NUL, b gives "a", "" and "b", a trailing NUL gives a last empty part, and empty input
// gives one empty part.
std::vector<std::string_view> splitAtNUL(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = in.find('\0');
    // Without a NUL, at is npos and substr takes the whole rest, so the last part is stored before
    // the loop ends.
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace fuzz
