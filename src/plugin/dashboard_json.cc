#include "plugin/dashboard_json.h"

#include <algorithm>
#include <type_traits>

#include "plugin/dashboard_links.h"

namespace plugin {

namespace {

void optionalString(base::jsonWriter& w, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  w.plainKey(key);
  w.string(v);
}

// A dashboard object is written in four pieces: up to the link's key, from after the link up to
// the match, the match, and the rest. The first, second and last never change with a search.
void writeHead(base::jsonWriter& w, const Dashboard& d) {
  w.beginObject();
  w.plainKey("uid");
  w.string(d.UID);
  w.plainKey("title");
  w.string(d.Title);
  w.plainKey("url");
}

void writeMiddle(base::jsonWriter& w, const Dashboard& d) {
  optionalString(w, "slug", d.Slug);
  w.plainKey("type");
  w.string(d.Type);
  w.plainKey("tags");
  w.beginArray();
  for (const auto& t : d.Tags) w.string(t);
  w.endArray();
  w.plainKey("isStarred");
  w.boolean(d.IsStarred);
}

void writeMatch(base::jsonWriter& w, std::string_view matchType, const tagMap& matchValues) {
  optionalString(w, "queryMatchType", matchType);
  if (matchValues.empty()) return;
  w.plainKey("queryMatchValues");
  w.beginObject();
  for (const auto& [k, v] : matchValues) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
}

void writeTail(base::jsonWriter& w, const Dashboard& d) {
  optionalString(w, "folderUid", d.FolderUID);
  optionalString(w, "folderTitle", d.FolderTitle);
  optionalString(w, "folderUrl", d.FolderURL);
  optionalString(w, "parentTitle", d.ParentTitle);
  optionalString(w, "parentUrl", d.ParentURL);
  optionalString(w, "description", d.Description);
  w.endObject();
}

// Appends the pieces (strings or single characters) to `out`, growing it once. They are taken
// one by one, not as a list on the stack, and a character is stored, not copied: on a large
// answer, both cost more than the copies themselves.
std::size_t pieceSize(std::string_view p) { return p.size(); }
std::size_t pieceSize(char /*c*/) { return 1; }

template <class... Pieces>
void appendPieces(std::string& out, const Pieces&... pieces) {
  std::size_t at = out.size();
  out.resize(at + (pieceSize(pieces) + ...));
  char* to = out.data() + at;
  auto copy = [&to](const auto& p) {
    if constexpr (std::is_same_v<std::decay_t<decltype(p)>, char>) {
      *to++ = p;
    } else {
      to = std::copy_n(p.data(), p.size(), to);
    }
  };
  (copy(pieces), ...);
}

// Writes d as writeDashboard does, with `url` as its link and the match given.
void writeDashboardAs(base::jsonWriter& w, const Dashboard& d, std::string_view url,
                      std::string_view matchType, const tagMap& matchValues) {
  writeHead(w, d);
  w.string(url);
  writeMiddle(w, d);
  writeMatch(w, matchType, matchValues);
  writeTail(w, d);
}

}  // namespace

dashboardJSON writeDashboardParts(const Dashboard& d) {
  dashboardJSON parts;
  base::jsonWriter w(parts.text);
  writeHead(w, d);
  parts.urlAt = parts.text.size();
  w.raw({});  // the link's place
  writeMiddle(w, d);
  parts.matchAt = parts.text.size();
  writeTail(w, d);
  return parts;
}

labelsJSON writeLabelsParts(std::string_view matchType, const tagMap& labels) {
  labelsJSON parts;
  // Room for what is written below, so that neither string grows step by step.
  std::size_t bytes = 0;
  for (const auto& [k, v] : labels) bytes += k.size() + v.size();
  parts.query.reserve(2 * bytes + 16);
  parts.match.reserve(matchType.size() + 2 * bytes + 64);
  appendLabelQuery(parts.query, labels, "\\u0026");
  // Written after a member, so that each of the match's members comes with its comma.
  base::jsonWriter w(parts.match);
  w.raw("-");
  writeMatch(w, matchType, labels);
  parts.match.erase(0, 1);
  return parts;
}

void writeDashboard(base::jsonWriter& w, const Dashboard& d) {
  writeDashboardAs(w, d, d.URL, d.QueryMatchType, d.QueryMatchValues);
}

void writeDashboard(base::jsonWriter& w, const dashboardMatch& m) {
  if (m.written == nullptr) {
    std::string scratch;
    writeDashboardAs(w, *m.dashboard, m.url(scratch), m.matchType, m.matchValues());
    return;
  }
  const std::string_view text = m.written->text;
  const std::size_t urlAt = m.written->urlAt;
  const std::size_t matchAt = m.written->matchAt;
  if (m.link != nullptr && m.labelText != nullptr) {
    // The pieces of the link meet at ASCII bytes, so escaping them apart escapes the whole. One
    // append for the whole record: most results of a large answer are written here.
    appendPieces(w.out(), w.rawValueSeparator(), text.substr(0, urlAt), '"', m.link->jsonHead,
                 m.labelText->query, m.link->jsonTail, '"', text.substr(urlAt, matchAt - urlAt),
                 m.labelText->match, text.substr(matchAt));
    return;
  }
  w.raw(text.substr(0, urlAt));
  std::string& out = w.out();
  // One buffer per thread for the links filled here, so that writing allocates nothing.
  thread_local std::string scratch;
  base::appendJSONString(out, m.url(scratch));
  out += text.substr(urlAt, matchAt - urlAt);
  if (m.labelText != nullptr) {
    out += m.labelText->match;
  } else {
    writeMatch(w, m.matchType, m.matchValues());
  }
  out += text.substr(matchAt);
}

void writeDashboards(base::jsonWriter& w, const std::vector<Dashboard>& list) {
  w.beginArray();
  for (const auto& d : list) writeDashboard(w, d);
  w.endArray();
}

}  // namespace plugin
