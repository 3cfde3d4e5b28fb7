// The legacy search records and the dashboard repository behind "/search" and "/open-search".
//
// `DashboardRepository` asks two sources, Grafana's dashboard search and the built-in scene
// pages, in a fixed order, joins their lists (scene entries first) and ends a search at the
// first source error. It also holds the tag rules both sources share: `tagsSatisfied`,
// `tagsMatch` and `searchValueParts`.
//
// A result list is either present (zero or more entries) or absent (std::nullopt); the routes
// write an absent list as JSON null. The repository and its sources are built once and only read
// afterwards, so any number of requests may use them at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/async.h"
#include "host/http.h"
#include "plugin/v1/constants.h"

namespace plugin::v1 {

// One parsed legacy request.
struct SearchCriteria {
  std::string Path{};         // the URL path as received
  std::string QueryString{};  // the raw query, still encoded, without "?"
  std::string Query{};        // first value of "query", untrimmed ("/search" only)
  v1::SearchType SearchType{};
  std::vector<std::string> SearchValues{};  // trimmed, none empty
  bool SearchFavorites = false;
  // The caller's headers that the searches of one call forward to Grafana, copied once for all of
  // them; null: each search copies the request's.
  std::shared_ptr<const host::headerMap> ForwardedHeaders{};
};

// One legacy search result. Written as JSON by the routes (see handler.h for the form).
struct Dashboard {
  std::string UID{};
  std::string Title{};
  std::string URL{};
  std::string Slug{};
  v1::Type Type{};
  std::optional<std::vector<std::string>> Tags{};  // absent is written as null
  bool IsStarred = false;
  std::string QueryParamKey{};
  std::string QueryParamValue{};
  int64_t ID = 0;
  std::string URI{};
  int64_t FolderID = 0;
  std::string FolderUID{};
  std::string FolderTitle{};
  std::string FolderURL{};
  int64_t SortMeta = 0;
  std::string ParentTitle{};
  std::string ParentURL{};
  std::string Description{};

  bool operator==(const Dashboard&) const = default;
};

// A result list: std::nullopt when absent.
using dashboardList = std::optional<std::vector<Dashboard>>;

// Search type -> its values, for "/open-search". A type without values has no entry.
using openSearchMap = std::map<SearchType, std::vector<std::string>>;

// A dashboard source.
class SearchService {
 public:
  virtual ~SearchService() = default;
  // The dashboards of one search. Never changes `criteria`.
  // A coroutine: waiting on Grafana holds no thread. `r` and `criteria` outlive the task.
  virtual host::task<base::result<dashboardList>> Search(const host::request& r,
                                                         const SearchCriteria& criteria) const = 0;
};

class DashboardRepository {
 public:
  DashboardRepository(std::unique_ptr<const SearchService> json,
                      std::unique_ptr<const SearchService> scene)
      : jsonRepo_(std::move(json)), sceneRepo_(std::move(scene)) {}

  // Grafana first, then the scenes; the answer lists the scene entries first. The first source
  // error is returned unchanged.
  host::task<base::result<dashboardList>> Search(const host::request& r,
                                                 const SearchCriteria& criteria) const;

  // Without map entries: the scenes, then Grafana, with the criteria as given. Otherwise, per map
  // entry, Grafana then the scenes with that entry's type and values. With favourites on, only
  // starred scene entries are kept (Grafana filters its own from the query string).
  host::task<base::result<dashboardList>> OpenSearch(const host::request& r,
                                                     SearchCriteria criteria,
                                                     const openSearchMap& searchMap) const;

 private:
  std::unique_ptr<const SearchService> jsonRepo_;
  std::unique_ptr<const SearchService> sceneRepo_;
};

// The repository over the Grafana search and the scene search, in that order.
DashboardRepository NewSearchService(std::unique_ptr<const SearchService> jsonRepo,
                                     std::unique_ptr<const SearchService> sceneRepo);

// `a` then `b`; absent only when `a` is absent and `b` has no entries.
dashboardList joinResults(dashboardList a, const dashboardList& b);

// Keeps the starred entries in order; an absent list stays absent, a present one present.
dashboardList keepStarred(dashboardList list);

// True when every dashboard tag beginning with "search-" is one of `wanted`.
bool tagsSatisfied(const std::vector<std::string>& dashboardTags,
                   std::span<const std::string_view> wanted);

// True when every wanted tag is among the dashboard tags and `tagsSatisfied` holds: the search
// tags of the dashboard are exactly `wanted`. Exact and case-sensitive.
bool tagsMatch(const std::vector<std::string>& dashboardTags,
               std::span<const std::string_view> wanted);

// The parts of one search value, one per tag of `type`, or std::nullopt when the value cannot be
// used (for a type with n > 1 tags it must hold n - 1 separators; a type without tags has no
// usable value). The last part keeps any further separators.
std::optional<std::vector<std::string>> searchValueParts(std::string_view type,
                                                         std::string_view value);

}  // namespace plugin::v1
