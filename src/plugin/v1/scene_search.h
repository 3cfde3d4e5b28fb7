// The built-in scene pages of the app as a legacy dashboard source.
//
// `SceneDashboardSearch` searches a fixed list of scene dashboards (four browse pages and six
// details pages whose links hold "${name}" placeholders) and fills the placeholders with the
// searched values. It contacts no server and never fails. The list is never changed; every
// search works on copies, so any number of requests may search at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/v1/search.h"

namespace plugin::v1 {

// One built-in scene page.
struct SceneDashboard {
  std::string UID;
  std::string Title;
  std::string URL;  // may hold "${name}" placeholders
  std::string Slug;
  std::string Type;
  std::vector<std::string> Tags;
  bool IsStarred = false;
  std::string ParentTitle;
  std::string ParentURL;
  std::string Description;
};

// The app's ten scene pages, in their fixed order.
const std::vector<SceneDashboard>& builtinSceneDashboards();

class SceneDashboardSearch final : public SearchService {
 public:
  explicit SceneDashboardSearch(std::vector<SceneDashboard> list) : dashboards_(std::move(list)) {}

  // Typed searches fill the details pages of the type once per usable value; "title" matches the
  // titles of pages without search tags; a search without type lists those pages when the query
  // string is empty or favourites are asked for, and nothing otherwise. Never fails.
  host::task<base::result<dashboardList>> Search(const host::request& r,
                                                 const SearchCriteria& criteria) const override;

  dashboardList searchByTags(std::string_view type, const std::vector<std::string>& values) const;
  dashboardList searchByTitle(std::string_view text) const;

 private:
  std::vector<SceneDashboard> dashboards_;
};

std::unique_ptr<SceneDashboardSearch> NewSceneDashboardSearch(
    std::vector<SceneDashboard> dashboards);

// The scene page as a result: type "scene-db", no UID.
Dashboard toDashboard(const SceneDashboard& d);

// Each page as a result carrying the given query key and value; absent when `dashboards` is empty.
dashboardList composeResults(std::span<const SceneDashboard> dashboards, std::string_view key,
                             std::string_view value);

// Each page once per usable value, its placeholders of the type's tags filled with the
// query-escaped parts of the value; absent when nothing results.
dashboardList applySearchValues(std::span<const SceneDashboard> dashboards, std::string_view type,
                                const std::vector<std::string>& values);

}  // namespace plugin::v1
