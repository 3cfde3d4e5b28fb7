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

std::string printable(std::string_view s) {
  std::string q = base::goQuote(s.substr(0, 2000));
  if (s.size() > 2000) q += "...";
  return q;
}

// The string a JSON string literal holds.
std::string readJSONString(std::string_view literal) {
  std::string out;
  base::error err = base::runJSONDecode(
      literal, false, 0, [&out](base::jsonReader& r) { r.readString(out, "string"); });
  if (err) fail("string literal written by the writer does not read back: " + err.text(), literal);
  return out;
}

// Reads the one value `raw` and writes it again with w.
void rewrite(std::string_view raw, base::jsonWriter& w) {
  if (raw.empty()) fail("empty JSON value");
  switch (raw.front()) {
    case '"':
      w.string(readJSONString(raw));
      return;
    case '{': {
      base::error err = base::runJSONDecode(raw, false, 0, [&out = w](base::jsonReader& r) {
        if (r.beginObject("map[string]interface {}") != base::jsonReader::open::value) return;
        out.beginObject();
        std::string_view key;
        while (r.nextKey(key)) {
          out.key(key);
          rewrite(r.readRaw(), out);
        }
        out.endObject();
      });
      if (err) fail("JSON written by us does not read back: " + err.text(), raw);
      return;
    }
    case '[': {
      base::error err = base::runJSONDecode(raw, false, 0, [&out = w](base::jsonReader& r) {
        if (r.beginArray("[]interface {}") != base::jsonReader::open::value) return;
        out.beginArray();
        while (r.nextElement()) rewrite(r.readRaw(), out);
        out.endArray();
      });
      if (err) fail("JSON written by us does not read back: " + err.text(), raw);
      return;
    }
    default:
      w.raw(raw);  // numbers and literals as written
  }
}

// "\ufffd" escapes as the character itself: the writer escapes invalid bytes that way, and
// writes a valid U+FFFD as it is.
std::string replacementCharsRaw(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s.substr(i, 6) == "\\ufffd") {
      out += "\xEF\xBF\xBD";
      i += 5;
    } else {
      out.append(s.substr(i, 2));
      ++i;
    }
  }
  return out;
}

// Reads writeDashboards output back into records.
struct dashboardReader {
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
  bool has(std::size_t hash) const { return slots_[hash % slots_.size()] == (hash | 1); }
  void add(std::size_t hash) { slots_[hash % slots_.size()] = hash | 1; }

 private:
  std::array<std::size_t, 1 << 16> slots_{};
};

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

void fail(std::string_view what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!got.empty() || !want.empty()) {
    std::fprintf(stderr, "  got:  %s\n  want: %s\n", printable(got).c_str(),
                 printable(want).c_str());
  }
  std::abort();
}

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
  // Most inputs of a target give one of a few answers, and re-reading a large answer is much of
  // the time of a run: an answer already found canonical is not checked again.
  static checkedTable checked;
  const std::size_t hash = std::hash<std::string_view>{}(doc);
  if (checked.has(hash)) return;
  std::string_view value = doc;
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  base::error err =
      base::runJSONDecode(value, false, 0, [](base::jsonReader& r) { r.skipValue(); });
  if (err) fail(std::string(what) + ": not one JSON value: " + err.text(), doc);
  std::string again;
  again.reserve(value.size());
  base::jsonWriter w(again);
  rewrite(value, w);
  checkEqual(again, replacementCharsRaw(value),
             std::string(what) + ": JSON read back and written again differs");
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
  const std::size_t hash = mix(std::hash<std::string_view>{}(json), hashOf(list));
  if (checked.has(hash)) return json;
  std::vector<plugin::Dashboard> back;
  base::error err =
      base::unmarshalJSONArray(json, back, dashboardReader::spec(), "[]plugin.Dashboard");
  if (err) fail(std::string(what) + ": dashboards do not read back: " + err.text(), json);
  check(back.size() == list.size(), std::string(what) + ": dashboard count read back changed");
  for (std::size_t i = 0; i < list.size(); ++i) checkSameRecord(back[i], asWritten(list[i]), what);
  checked.add(hash);
  return json;
}

void checkSameDashboards(const std::vector<plugin::Dashboard>& got,
                         const std::vector<plugin::Dashboard>& want, std::string_view what) {
  // Equal records write equal bytes: the answers are written only when the records differ.
  auto fields = [](const plugin::Dashboard& d) {
    return std::tie(d.UID, d.Title, d.URL, d.Slug, d.Type, d.Tags, d.IsStarred, d.QueryMatchType,
                    d.QueryMatchValues, d.FolderUID, d.FolderTitle, d.FolderURL, d.ParentTitle,
                    d.ParentURL, d.Description);
  };
  if (std::equal(got.begin(), got.end(), want.begin(), want.end(),
                 [&](const auto& a, const auto& b) { return fields(a) == fields(b); }))
    return;
  std::string a, b;
  base::jsonWriter wa(a), wb(b);
  plugin::writeDashboards(wa, got);
  plugin::writeDashboards(wb, want);
  checkEqual(a, b, what);
}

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
  static const std::vector<plugin::Dashboard> list = [] {
    auto got = plugin::dashboardsFromGrafanaAnswer(std::string(grafanaFixtureJSON()));
    if (!got.ok()) fail("fixture does not decode: " + got.err().text());
    std::vector<plugin::Dashboard> out;
    for (const auto& jd : *got) out.push_back(plugin::toDashboard(jd));
    return out;
  }();
  return list;
}

std::vector<std::string_view> splitAtNUL(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = in.find('\0');
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace fuzz
