// The records of the current search routes and the tag rule they share: the dashboard as the
// routes return it (`Dashboard`), a hit of Grafana's search API as the Go-compatible reader reads
// it (`JsonDashboard`) and as the dashboard cache keeps it (`dashboardHit`), and the one table of
// the hit's keys (`hitKeys`) from which both readers and the conversions between the records are
// derived.
//
// A dashboard takes part in label search by carrying tags "search-" + tag name. A label set that
// fits a dashboard's search tags exactly turns that dashboard into one result whose link carries
// the label values: Grafana dashboards ("dash-db") as "var-<tag>" query parameters, the plugin's
// scene pages ("scene-db") through "${<tag>}" placeholders in their link (dashboard_links.h).
//
// Everything here works on values owned by the caller; the tables are immutable. Thread-safe.
//
//   Dashboard d = toDashboard(hit);  // a hit of a cached list
//   if (tagsMatched(d, tagsByType("protocol"))) ...  // its search tags: exactly search-protocol
//                                                     // and search-transport
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// One key of a Grafana hit. Exactly one JsonDashboard member is named; its type says how the value
// is read: an int64, a string, an array of strings (the one key "tags", whose strings a
// dashboardList keeps apart) or a lenient bool (readFlexibleBool). A value that is kept also
// names the members it goes to in dashboardHit and Dashboard; the others are checked and dropped.
struct hitKey {
  std::string_view name;
  std::string_view goType;  // in type errors, when not the member's own Go type

  std::int64_t JsonDashboard::*number = nullptr;
  std::string JsonDashboard::*text = nullptr;
  std::vector<std::string> JsonDashboard::*texts = nullptr;
  bool JsonDashboard::*flag = nullptr;

  std::string_view dashboardHit::*hitText = nullptr;
  std::span<const std::string_view> dashboardHit::*hitTexts = nullptr;
  bool dashboardHit::*hitFlag = nullptr;

  std::string Dashboard::*dashboardText = nullptr;
  std::vector<std::string> Dashboard::*dashboardTexts = nullptr;
  bool Dashboard::*dashboardFlag = nullptr;
};

// The keys of JsonDashboard in declaration order: Go tries an exact match first, then the first
// key that matches ignoring case, in this order. A field of the hit is added here and nowhere
// else (besides the records' members).
inline constexpr hitKey hitKeys[] = {
    {.name = "id", .number = &JsonDashboard::ID},
    {.name = "uid",
     .text = &JsonDashboard::UID,
     .hitText = &dashboardHit::UID,
     .dashboardText = &Dashboard::UID},
    {.name = "title",
     .text = &JsonDashboard::Title,
     .hitText = &dashboardHit::Title,
     .dashboardText = &Dashboard::Title},
    {.name = "uri", .text = &JsonDashboard::URI},
    {.name = "url",
     .text = &JsonDashboard::URL,
     .hitText = &dashboardHit::URL,
     .dashboardText = &Dashboard::URL},
    {.name = "slug",
     .text = &JsonDashboard::Slug,
     .hitText = &dashboardHit::Slug,
     .dashboardText = &Dashboard::Slug},
    {.name = "type",
     .goType = "plugin.Type",
     .text = &JsonDashboard::Type,
     .hitText = &dashboardHit::Type,
     .dashboardText = &Dashboard::Type},
    {.name = "tags",
     .texts = &JsonDashboard::Tags,
     .hitTexts = &dashboardHit::Tags,
     .dashboardTexts = &Dashboard::Tags},
    {.name = "isStarred",
     .flag = &JsonDashboard::IsStarred,
     .hitFlag = &dashboardHit::IsStarred,
     .dashboardFlag = &Dashboard::IsStarred},
    {.name = "folderId", .number = &JsonDashboard::FolderID},
    {.name = "folderUid",
     .text = &JsonDashboard::FolderUID,
     .hitText = &dashboardHit::FolderUID,
     .dashboardText = &Dashboard::FolderUID},
    {.name = "folderTitle",
     .text = &JsonDashboard::FolderTitle,
     .hitText = &dashboardHit::FolderTitle,
     .dashboardText = &Dashboard::FolderTitle},
    {.name = "folderUrl",
     .text = &JsonDashboard::FolderURL,
     .hitText = &dashboardHit::FolderURL,
     .dashboardText = &Dashboard::FolderURL},
    {.name = "sortMeta", .number = &JsonDashboard::SortMeta},
};
inline constexpr std::size_t hitKeyCount = std::size(hitKeys);

// Calls f(std::integral_constant<std::size_t, i>{}) for each key i of hitKeys in order, so that
// `hitKeys[i]` is a constant inside f and each call compiles to the code written for that key.
template <class F>
constexpr void forEachHitKey(F&& f) {
  [&f]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<hitKeyCount>{});
}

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
