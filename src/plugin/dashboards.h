// The vocabulary of the current search routes: search types, label keys, the dashboard records
// (as Grafana's search API delivers them and as the routes return them) and the matching rule
// both routes share.
//
// A dashboard takes part in label search by carrying tags "search-" + tag name. A label set that
// fits a dashboard's search tags exactly turns that dashboard into one result whose link carries
// the label values: Grafana dashboards ("dash-db") as "var-<tag>" query parameters, the plugin's
// scene pages ("scene-db") through "${<tag>}" placeholders in their link.
//
// Everything here works on values owned by the caller; the tables are immutable. Thread-safe.
//
//   auto results = dashboardSearch(getSceneDashboards(), "service", {{{"service", "web"}}});
//   // one "Service Details" result whose link ends in var-service=web
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace plugin {

// "title", "ip", "service", "location", "monitoring_point" or "protocol".
using SearchType = std::string;
// "ip", "service", "location", "monitoring_point", "transport" or "protocol".
using Tag = std::string;
// "dash-db" (stored in Grafana) or "scene-db" (a page of the plugin's own app).
using Type = std::string;
// One label set: a value per tag, ordered by tag.
using tagMap = std::map<Tag, std::string>;

inline constexpr std::string_view typeDashDB = "dash-db";
inline constexpr std::string_view typeSceneDB = "scene-db";
inline constexpr std::string_view searchTagPrefix = "search-";

// A result of the current routes.
struct Dashboard {
  std::string UID;
  std::string Title;
  std::string URL;
  std::string Slug;  // omitted when empty
  ::plugin::Type Type;
  std::vector<std::string> Tags;  // always written, [] when empty
  bool IsStarred = false;
  std::string QueryMatchType;                           // omitted when empty
  std::map<std::string, std::string> QueryMatchValues;  // omitted when empty
  std::string FolderUID;                                // omitted when empty
  std::string FolderTitle;                              // omitted when empty
  std::string FolderURL;                                // omitted when empty
  std::string ParentTitle;                              // omitted when empty
  std::string ParentURL;                                // omitted when empty
  std::string Description;                              // omitted when empty
};

// One hit of Grafana's dashboard search API.
struct JsonDashboard {
  int64_t ID = 0;
  std::string UID;
  std::string Title;
  std::string URI;
  std::string URL;
  std::string Slug;
  ::plugin::Type Type;
  std::vector<std::string> Tags;
  bool IsStarred = false;  // read leniently, see readFlexibleBool
  int64_t FolderID = 0;
  std::string FolderUID;
  std::string FolderTitle;
  std::string FolderURL;
  int64_t SortMeta = 0;
};

// One hit as the dashboard cache keeps it: the fields of JsonDashboard that the routes read, as
// views into the text of the dashboardList holding it (ID, URI, FolderID and SortMeta are checked
// while reading and then dropped). Valid as long as that list.
struct dashboardHit {
  std::string_view UID;
  std::string_view Title;
  std::string_view URL;
  std::string_view Slug;
  std::string_view Type;
  std::span<const std::string_view> Tags;
  bool IsStarred = false;
  std::string_view FolderUID;
  std::string_view FolderTitle;
  std::string_view FolderURL;
};

bool operator==(const dashboardHit& a, const dashboardHit& b);

// How a JsonDashboard is read from JSON (keys "id", "uid", ..., "sortMeta").
const base::jsonRecordSpec<JsonDashboard>& jsonDashboardSpec();

// FlexibleBool: true when the raw JSON text, with all leading and trailing double quotes removed
// and lower-cased, is "1" or "true"; false for anything else. Never fails.
void readFlexibleBool(bool& out, std::string_view raw);

// A dashboard's JSON object as writeDashboard writes it without its link's value and its match:
// `text` is cut at `urlAt`, where the link's value goes, and at `matchAt`, where the match goes.
// Written once per cached list, so that writing a result is mostly copying.
struct dashboardJSON {
  std::string text;
  std::size_t urlAt = 0;
  std::size_t matchAt = 0;
};
dashboardJSON writeDashboardParts(const Dashboard& d);

// A search result that refers to a dashboard of a list instead of copying it: the dashboard with
// its link filled with the matched label values, and the match. Valid as long as the dashboard,
// the label set and the type name it points to.
struct linkTemplate;
struct labelsJSON;
struct dashboardMatch {
  // Sets each member to its initializer and no more: a defaulted constructor would have
  // `emplace_back()` clear the whole record first, once per result of a large answer.
  dashboardMatch() {}  // NOLINT(modernize-use-equals-default)
  // Every member back to its initializer, the link's buffer kept for the next result.
  void clear() {
    dashboard = nullptr;
    filledURL.clear();
    filled = false;
    link = nullptr;
    matchType = {};
    labels = nullptr;
    written = nullptr;
    labelText = nullptr;
  }

  const Dashboard* dashboard = nullptr;
  std::string filledURL;  // the link, when `filled` and no `link` is given
  bool filled = false;    // false: the dashboard's own link
  // When given, the link is this template filled with `labels`, written out only when the match
  // is (a split template of the dashboard that outlives the match).
  const linkTemplate* link = nullptr;
  std::string_view matchType;              // QueryMatchType; empty: none
  const tagMap* labels = nullptr;          // QueryMatchValues; none when null
  const dashboardJSON* written = nullptr;  // writeDashboardParts of the dashboard, when at hand
  const labelsJSON* labelText = nullptr;   // writeLabelsParts of `labels`, when at hand

  // The link, written into `scratch` when it has to be written out first.
  std::string_view url(std::string& scratch) const;
  std::string url() const {
    std::string scratch;
    return std::string(url(scratch));
  }
  const tagMap& matchValues() const;
};

// The record a match stands for.
Dashboard toDashboard(const dashboardMatch& m);
std::vector<Dashboard> toDashboards(const std::vector<dashboardMatch>& matches);

// Appends one Dashboard as a JSON object (fields in declaration order, empty optional fields
// left out).
void writeDashboard(base::jsonWriter& w, const Dashboard& d);
// The same bytes as writeDashboard(w, toDashboard(m)), without the copy.
void writeDashboard(base::jsonWriter& w, const dashboardMatch& m);
// Appends a JSON array of dashboards ([] when empty).
void writeDashboards(base::jsonWriter& w, const std::vector<Dashboard>& list);

// The tags a dashboard of this search type carries as search tags (empty for "title" or an
// unknown type).
const std::vector<Tag>& tagsByType(std::string_view searchType);

Dashboard toDashboard(const JsonDashboard& jd);
Dashboard toDashboard(const dashboardHit& hit);

// True when no tag of d begins with "search-".
bool zeroSearchTags(const Dashboard& d);

// Records the search type and the label set that produced d; an empty set changes nothing.
void setQueryMatch(Dashboard& d, std::string_view searchType, const tagMap& labels);

// True when d's search tags are exactly "search-" + each of `tags` (as sets).
bool tagsMatched(const Dashboard& d, const std::vector<Tag>& tags);

// A copy of d with the label values filled into its link. False (and an empty record) when the
// link cannot be parsed or d's type is neither "dash-db" nor "scene-db".
bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out);

// A "dash-db" link parsed once, so that filling it is concatenation. applyTagValues writes the
// link with its query replaced by the link's own raw query, "&" and the values' form encoding;
// everything around the query stays the same for every value, so it is kept as `head` (up to
// and including the '?') and `tail` (the fragment, if any).
struct linkTemplate {
  enum class kind : std::uint8_t {
    other,     // not "dash-db", or a link whose writing could not be split: fill the slow way
    unusable,  // a "dash-db" link that does not parse: applyTagValues drops the dashboard
    split,
  };
  kind how = kind::other;
  std::string head;
  std::string ownQuery;
  std::string tail;
  // For a split template, what stands before the values' form encoding (head, own query and its
  // '&') and after it (tail), as they stand inside a JSON string.
  std::string jsonHead;
  std::string jsonTail;
};
linkTemplate makeLinkTemplate(const Dashboard& d);

// A label set's share of every result it fills, written once per search instead of once per
// result: the values' form encoding as it stands inside a JSON string (every byte of a form
// encoding is plain in JSON but the '&' between values), and the match members
// ("queryMatchType", "queryMatchValues"), each with its leading comma.
struct labelsJSON {
  std::string query;
  std::string match;
};
labelsJSON writeLabelsParts(std::string_view matchType, const tagMap& labels);

// applyTagValues, with d's link template (makeLinkTemplate(d)) when given: the same record.
bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out,
                    const linkTemplate* link);

// One result per (matching dashboard, applicable label set), grouped by dashboard in input
// order, label sets in input order.
// The label search types ("ip", "service", "location", "monitoring_point", "protocol") whose
// tags fit d's search tags exactly, as bits in that order: what `tagsMatched` says per type,
// worked out once per dashboard list instead of once per search.
std::uint8_t searchTypeMask(const Dashboard& d);

// The link of d with `labels` filled in, as applyTagValues writes it, into `url`; false when the
// link cannot be parsed or d's type is neither "dash-db" nor "scene-db".
bool fillLink(const Dashboard& d, const tagMap& labels, const linkTemplate* link, std::string& url);

// Label sets read by position, for a search whose sets are not kept as a list of maps (a
// request's values, say): set j may be made in `scratch`, and is then valid until scratch is next
// written.
class labelSetList {
 public:
  virtual ~labelSetList() = default;
  virtual std::size_t size() const = 0;
  virtual const tagMap& at(std::size_t j, tagMap& scratch) const = 0;
};

// How many label sets' writeLabelsParts a matcher keeps at most (the first ones): a result of a
// later set writes its parts as it is written, so that a search with a very long list of sets
// does not hold a copy of every set's text.
inline constexpr std::size_t maxKeptLabelTexts = 16384;

// The results of dashboardSearch one at a time, in the same order, without holding them: each
// `next` fills one match, which points to its dashboard and label set and stays valid until the
// next call (a set made in scratch is overwritten then), and as long as what the matcher was
// given. `matchType` is the QueryMatchType. `masks` and `links` (searchTypeMask and
// makeLinkTemplate of each dashboard) decide and fill faster when given; `written`
// (writeDashboardParts of each) is what the matches are written from. When `labelTexts` is given,
// it holds writeLabelsParts of the first label sets (one slot per set, at most
// maxKeptLabelTexts, filled when first needed, for this `matchType`) and the matches point into
// it. All pointers given must outlive the matcher.
class dashboardMatcher {
 public:
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const std::vector<tagMap>& labelSets,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written = nullptr,
                   std::vector<labelsJSON>* labelTexts = nullptr);
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const labelSetList& labelSets,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written = nullptr);

  // The next result into `m` (all of whose members are set); false when there are no more.
  bool next(dashboardMatch& m);
  // How many results there are at most, of those not given yet (dashboards that fit times label
  // sets): a fitting dashboard yields none for a set whose link cannot be filled.
  std::size_t bound() const {
    return k_ < fitting_.size() ? (fitting_.size() - k_) * setCount_ - j_ : 0;
  }

 private:
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const std::vector<tagMap>* sets,
                   const labelSetList* source, std::size_t setCount,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written, std::vector<labelsJSON>* labelTexts);
  const tagMap& set(std::size_t j) {
    return sets_ != nullptr ? (*sets_)[j] : source_->at(j, scratch_);
  }
  const labelsJSON* textOf(std::size_t j);

  const std::vector<Dashboard>& dashboards_;
  std::string_view matchType_;
  const std::vector<tagMap>* sets_;
  const labelSetList* source_;
  std::size_t setCount_;
  const std::vector<linkTemplate>* links_;
  const std::vector<dashboardJSON>* written_;
  std::vector<labelsJSON>* labelTexts_;
  std::vector<std::size_t> fitting_;  // the positions of the dashboards that fit, in list order
  std::size_t k_ = 0;                 // the fitting dashboard at hand
  std::size_t j_ = 0;                 // its next label set
  tagMap scratch_;
};

// The results of dashboardSearch as matches appended to `out`, as a dashboardMatcher gives them,
// with `matchType` (which must outlive them) as their QueryMatchType. When `labelTexts` is given,
// it holds writeLabelsParts of the label sets (see dashboardMatcher) and the matches point into
// it.
void matchDashboards(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                     std::string_view matchType, const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                     std::vector<dashboardMatch>& out,
                     std::vector<labelsJSON>* labelTexts = nullptr);

// dashboardSearch with `masks` (searchTypeMask of each dashboard, in list order) deciding which
// dashboards fit, and `links` (makeLinkTemplate of each) filling them, when given.
std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets,
                                       const std::vector<std::uint8_t>* masks,
                                       const std::vector<linkTemplate>* links = nullptr);

std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets);

}  // namespace plugin
