#include "plugin/dashboards.h"

#include <algorithm>
#include <type_traits>

#include "base/url.h"
#include "plugin/constants.h"

namespace plugin {

const base::jsonRecordSpec<JsonDashboard>& jsonDashboardSpec() {
  static const base::jsonRecordSpec<JsonDashboard> spec(
      "plugin.JsonDashboard",
      {
          base::jsonInt64<&JsonDashboard::ID>("id"),
          base::jsonString<&JsonDashboard::UID>("uid"),
          base::jsonString<&JsonDashboard::Title>("title"),
          base::jsonString<&JsonDashboard::URI>("uri"),
          base::jsonString<&JsonDashboard::URL>("url"),
          base::jsonString<&JsonDashboard::Slug>("slug"),
          base::jsonString<&JsonDashboard::Type>("type", "plugin.Type"),
          base::jsonStrings<&JsonDashboard::Tags>("tags"),
          base::jsonCustom<&JsonDashboard::IsStarred, readFlexibleBool>("isStarred"),
          base::jsonInt64<&JsonDashboard::FolderID>("folderId"),
          base::jsonString<&JsonDashboard::FolderUID>("folderUid"),
          base::jsonString<&JsonDashboard::FolderTitle>("folderTitle"),
          base::jsonString<&JsonDashboard::FolderURL>("folderUrl"),
          base::jsonInt64<&JsonDashboard::SortMeta>("sortMeta"),
      });
  return spec;
}

void readFlexibleBool(bool& out, std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Only "1" and "true" count, so ASCII folding decides as well as full lower-casing would.
  auto lowerIs = [raw](std::string_view want) {
    if (raw.size() != want.size()) return false;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  out = lowerIs("1") || lowerIs("true");
}

namespace {

void optionalString(base::jsonWriter& w, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  w.plainKey(key);
  w.string(v);
}

}  // namespace

namespace {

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

Dashboard toDashboard(const dashboardMatch& m) {
  Dashboard d = *m.dashboard;
  if (m.filled) d.URL = m.url();
  d.QueryMatchType = std::string(m.matchType);
  d.QueryMatchValues = m.matchValues();
  return d;
}

std::vector<Dashboard> toDashboards(const std::vector<dashboardMatch>& matches) {
  std::vector<Dashboard> out;
  out.reserve(matches.size());
  for (const dashboardMatch& m : matches) out.push_back(toDashboard(m));
  return out;
}

void writeDashboards(base::jsonWriter& w, const std::vector<Dashboard>& list) {
  w.beginArray();
  for (const auto& d : list) writeDashboard(w, d);
  w.endArray();
}

const std::vector<Tag>& tagsByType(std::string_view searchType) {
  static const std::vector<Tag> none;
  const searchTypeInfo* t = findSearchType(searchType);
  return t != nullptr ? t->tags : none;
}

namespace {

// toDashboard of a JsonDashboard or of the dashboardHit that views one.
template <class Hit>
Dashboard dashboardOf(const Hit& hit) {
  Dashboard d;
  d.UID = hit.UID;
  d.Title = hit.Title;
  d.URL = hit.URL;
  d.Slug = hit.Slug;
  d.Type = hit.Type;
  d.Tags.assign(hit.Tags.begin(), hit.Tags.end());
  d.IsStarred = hit.IsStarred;
  d.FolderUID = hit.FolderUID;
  d.FolderTitle = hit.FolderTitle;
  d.FolderURL = hit.FolderURL;
  return d;
}

}  // namespace

Dashboard toDashboard(const JsonDashboard& jd) { return dashboardOf(jd); }

Dashboard toDashboard(const dashboardHit& hit) { return dashboardOf(hit); }

bool operator==(const dashboardHit& a, const dashboardHit& b) {
  return a.UID == b.UID && a.Title == b.Title && a.URL == b.URL && a.Slug == b.Slug &&
         a.Type == b.Type &&
         std::equal(a.Tags.begin(), a.Tags.end(), b.Tags.begin(), b.Tags.end()) &&
         a.IsStarred == b.IsStarred && a.FolderUID == b.FolderUID &&
         a.FolderTitle == b.FolderTitle && a.FolderURL == b.FolderURL;
}

bool zeroSearchTags(const Dashboard& d) {
  return std::none_of(d.Tags.begin(), d.Tags.end(),
                      [](const std::string& t) { return t.starts_with(searchTagPrefix); });
}

void setQueryMatch(Dashboard& d, std::string_view searchType, const tagMap& labels) {
  if (labels.empty()) return;
  d.QueryMatchType = std::string(searchType);
  d.QueryMatchValues.clear();
  for (const auto& [k, v] : labels) d.QueryMatchValues.emplace(k, v);
}

bool tagsMatched(const Dashboard& d, const std::vector<Tag>& tags) {
  // Every wanted tag is present as a search tag...
  for (const auto& t : tags) {
    bool found = std::any_of(d.Tags.begin(), d.Tags.end(), [&t](const std::string& dt) {
      return dt.size() == searchTagPrefix.size() + t.size() && dt.starts_with(searchTagPrefix) &&
             std::string_view(dt).substr(searchTagPrefix.size()) == t;
    });
    if (!found) return false;
  }
  // ...and every search tag of the dashboard is a wanted one.
  for (const auto& dt : d.Tags) {
    if (!dt.starts_with(searchTagPrefix)) continue;
    std::string_view name = std::string_view(dt).substr(searchTagPrefix.size());
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) return false;
  }
  return true;
}

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

namespace {

// The labels as a form query, as url.Values{"var-<tag>": {value}}.Encode() writes them: keys in
// order (a tagMap is ordered by tag, and "var-" keeps that order), each key and value escaped,
// `separator` between them.
void appendLabelQuery(std::string& out, const tagMap& labels, std::string_view separator = "&") {
  bool first = true;
  for (const auto& [tag, value] : labels) {
    if (!first) out += separator;
    first = false;
    out += "var-";
    base::appendQueryEscape(out, tag);
    out += '=';
    base::appendQueryEscape(out, value);
  }
}

}  // namespace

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

linkTemplate makeLinkTemplate(const Dashboard& d) {
  linkTemplate t;
  if (d.Type != typeDashDB) return t;
  auto link = base::parseURL(d.URL);
  if (!link.ok()) {
    t.how = linkTemplate::kind::unusable;
    return t;
  }
  // Written with a marker for its query; what stands around the marker stands around any query.
  // The marker's control bytes cannot be in a link that parsed, so it is found once.
  constexpr std::string_view marker = "\x01\x02\x03";
  t.ownQuery = link->rawQuery;
  link->rawQuery = std::string(marker);
  const std::string written = link->toString();
  const std::size_t at = written.find(marker);
  if (at == std::string::npos || written.find(marker, at + 1) != std::string::npos) {
    t.ownQuery.clear();
    return t;
  }
  t.head = written.substr(0, at);
  t.tail = written.substr(at + marker.size());
  t.how = linkTemplate::kind::split;
  // Inside a JSON string: the quotes appendJSONString adds are cut off.
  auto inJSON = [](std::string_view s) {
    std::string quoted;
    base::appendJSONString(quoted, s);
    return quoted.substr(1, quoted.size() - 2);
  };
  t.jsonHead = inJSON(t.head + t.ownQuery + (t.ownQuery.empty() ? "" : "&"));
  t.jsonTail = inJSON(t.tail);
  return t;
}

namespace {

// A split template filled with `labels`, into `url`. The query must not come out empty (it is
// written without its '?' then): the template's own query or `labels` must hold something.
void fillSplit(const linkTemplate& link, const tagMap& labels, std::string& url) {
  url.clear();
  url.reserve(link.head.size() + link.ownQuery.size() + link.tail.size() + 64);
  url += link.head;
  url += link.ownQuery;
  if (!link.ownQuery.empty()) url += '&';
  appendLabelQuery(url, labels);
  url += link.tail;
}

bool splitFills(const linkTemplate* link, const tagMap& labels) {
  return link != nullptr && link->how == linkTemplate::kind::split &&
         (!link->ownQuery.empty() || !labels.empty());
}

}  // namespace

std::string_view dashboardMatch::url(std::string& scratch) const {
  if (link != nullptr) {
    fillSplit(*link, *labels, scratch);
    return scratch;
  }
  return filled ? std::string_view(filledURL) : std::string_view(dashboard->URL);
}

const tagMap& dashboardMatch::matchValues() const {
  static const tagMap none;
  return labels != nullptr ? *labels : none;
}

bool fillLink(const Dashboard& d, const tagMap& labels, const linkTemplate* link,
              std::string& url) {
  if (link != nullptr && link->how == linkTemplate::kind::unusable) return false;
  if (splitFills(link, labels)) {
    fillSplit(*link, labels, url);
    return true;
  }
  if (d.Type == typeDashDB) {
    base::queryValues params;
    for (const auto& [tag, value] : labels) params.set("var-" + tag, value);
    auto parsed = base::parseURL(d.URL);
    if (!parsed.ok()) return false;
    std::string encoded = params.encode();
    parsed->rawQuery = parsed->rawQuery.empty() ? encoded : parsed->rawQuery + "&" + encoded;
    url = parsed->toString();
    return true;
  }
  if (d.Type == typeSceneDB) {
    url = d.URL;
    for (const auto& [tag, value] : labels) {
      replaceAll(url, "${" + tag + "}", base::queryEscape(value));
    }
    return true;
  }
  return false;
}

bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out,
                    const linkTemplate* link) {
  std::string url;
  if (!fillLink(d, labels, link, url)) {
    out = Dashboard{};
    return false;
  }
  out = d;
  out.URL = std::move(url);
  return true;
}

bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out) {
  return applyTagValues(d, labels, out, nullptr);
}

namespace {

// Bit i of a mask stands for the i-th type of exactSearchTypes(): every type with tags.
int maskBit(std::string_view searchType) {
  const std::vector<std::string>& types = exactSearchTypes();
  for (int i = 0; i < static_cast<int>(types.size()); ++i) {
    if (types[i] == searchType) return i;
  }
  return -1;
}

}  // namespace

std::uint8_t searchTypeMask(const Dashboard& d) {
  std::uint8_t mask = 0;
  const std::vector<std::string>& types = exactSearchTypes();
  for (int i = 0; i < static_cast<int>(types.size()); ++i) {
    if (tagsMatched(d, tagsByType(types[i]))) mask |= static_cast<std::uint8_t>(1u << i);
  }
  return mask;
}

std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets) {
  return dashboardSearch(dashboards, searchType, labelSets, nullptr);
}

dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const std::vector<tagMap>* sets, const labelSetList* source,
                                   std::size_t setCount, const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written,
                                   std::vector<labelsJSON>* labelTexts)
    : dashboards_(dashboards),
      matchType_(matchType),
      sets_(sets),
      source_(source),
      setCount_(setCount),
      links_(links),
      written_(written),
      labelTexts_(labelTexts) {
  if (labelTexts_ != nullptr) labelTexts_->resize(std::min(setCount_, maxKeptLabelTexts));
  if (setCount_ == 0) return;
  const std::vector<Tag>& tags = tagsByType(searchType);
  const int bit = masks != nullptr ? maskBit(searchType) : -1;
  for (std::size_t i = 0; i < dashboards_.size(); ++i) {
    const bool fits = bit >= 0 ? ((*masks)[i] >> bit & 1u) != 0 : tagsMatched(dashboards_[i], tags);
    if (fits) fitting_.push_back(i);
  }
}

dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const std::vector<tagMap>& labelSets,
                                   const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written,
                                   std::vector<labelsJSON>* labelTexts)
    : dashboardMatcher(dashboards, searchType, matchType, &labelSets, nullptr, labelSets.size(),
                       masks, links, written, labelTexts) {}

dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const labelSetList& labelSets,
                                   const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written)
    : dashboardMatcher(dashboards, searchType, matchType, nullptr, &labelSets, labelSets.size(),
                       masks, links, written, nullptr) {}

const labelsJSON* dashboardMatcher::textOf(std::size_t j) {
  if (labelTexts_ == nullptr || j >= labelTexts_->size()) return nullptr;
  labelsJSON& t = (*labelTexts_)[j];
  if (t.match.empty()) t = writeLabelsParts(matchType_, set(j));
  return &t;
}

bool dashboardMatcher::next(dashboardMatch& m) {
  while (k_ < fitting_.size()) {
    if (j_ == setCount_) {
      j_ = 0;
      ++k_;
      continue;
    }
    const std::size_t i = fitting_[k_];
    const Dashboard& d = dashboards_[i];
    const linkTemplate* link = links_ != nullptr ? &(*links_)[i] : nullptr;
    const std::size_t j = j_++;
    const tagMap& labels = set(j);
    m.clear();
    m.dashboard = &d;
    m.filled = true;
    if (written_ != nullptr) m.written = &(*written_)[i];
    if (!labels.empty() && splitFills(link, labels)) {
      // Filled when written, with no copy of the link kept meanwhile.
      m.link = link;
    } else if (!fillLink(d, labels, link, m.filledURL)) {
      continue;
    }
    // An empty label set records no match.
    if (!labels.empty()) {
      m.matchType = matchType_;
      m.labels = &labels;
      m.labelText = textOf(j);
    }
    return true;
  }
  return false;
}

void matchDashboards(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                     std::string_view matchType, const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                     std::vector<dashboardMatch>& out, std::vector<labelsJSON>* labelTexts) {
  dashboardMatcher matcher(dashboards, searchType, matchType, labelSets, masks, links, nullptr,
                           labelTexts);
  // Room for every result at once: a large answer's matches are not moved as `out` grows.
  const std::size_t needed = out.size() + matcher.bound();
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  while (matcher.next(out.emplace_back())) {
  }
  out.pop_back();
}

std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets,
                                       const std::vector<std::uint8_t>* masks,
                                       const std::vector<linkTemplate>* links) {
  std::vector<dashboardMatch> matches;
  matchDashboards(dashboards, searchType, searchType, labelSets, masks, links, matches);
  return toDashboards(matches);
}

}  // namespace plugin
