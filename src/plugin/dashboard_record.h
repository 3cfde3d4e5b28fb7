// The records of the current search routes and the tag rule they share: the dashboard as the
// routes return it (`Dashboard`), a hit of Grafana's search API as the Go-compatible reader reads
// it (`JsonDashboard`) and as the dashboard cache keeps it (`dashboardHit`).
//
// A dashboard takes part in label search by carrying tags "search-" + tag name. A label set that
// fits a dashboard's search tags exactly turns that dashboard into one result whose link carries
// the label values: Grafana dashboards ("dash-db") as "var-<tag>" query parameters, the plugin's
// scene pages ("scene-db") through "${<tag>}" placeholders in their link (dashboard_links.h).
//
// Everything here works on values owned by the caller; the tables are immutable. Thread-safe.
//
//   tagsMatched(d, tagsByType("protocol"))  // d's search tags are search-transport, -protocol
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"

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

Dashboard toDashboard(const JsonDashboard& jd);
Dashboard toDashboard(const dashboardHit& hit);

// The tags a dashboard of this search type carries as search tags (empty for "title" or an
// unknown type).
const std::vector<Tag>& tagsByType(std::string_view searchType);

// True when no tag of d begins with "search-".
bool zeroSearchTags(const Dashboard& d);

// Records the search type and the label set that produced d; an empty set changes nothing.
void setQueryMatch(Dashboard& d, std::string_view searchType, const tagMap& labels);

// True when d's search tags are exactly "search-" + each of `tags` (as sets).
bool tagsMatched(const Dashboard& d, const std::vector<Tag>& tags);

}  // namespace plugin
