/*
 * Searches a list of app pages held in memory, without a network call or an error of its own.
 * `Search` takes one of three ways: by title, by the tags of a typed search, or a plain listing;
 * it then narrows the result to starred pages when favorites are wanted. Pages with placeholders
 * in their links carry search tags, and a typed search supplies the values for them. The title
 * search and the listing copy links unchanged and so filter with `hasNoSearchTag`.
 */
#include "plugin/v1/scene_search.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"

namespace plugin::v1 {
namespace {

constexpr std::string_view P = "/graph-engine/a/ostrand-lumenodeck-app";

std::string link(std::string_view rest) { return std::string(P) + std::string(rest); }

// Takes no star flag, so built pages keep the default of `IsStarred`.
SceneDashboard page(std::string uid, std::string title, std::string url,
                    std::vector<std::string> tags, std::string parentTitle, std::string parentURL,
                    std::string description) {
  SceneDashboard d;
  d.UID = std::move(uid);
  d.Title = std::move(title);
  d.URL = std::move(url);
  d.Tags = std::move(tags);
  d.ParentTitle = std::move(parentTitle);
  d.ParentURL = std::move(parentURL);
  d.Description = std::move(description);
  return d;
}

// An empty list of wanted tags asks for pages outside typed search. A link such as the one with
// "${service}" would be of no use without a value.
bool hasNoSearchTag(const SceneDashboard& d) { return tagsSatisfied(d.Tags, {}); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Continues behind the inserted text, so a value that contains the placeholder itself is not
  // replaced again and the loop ends. `from` must not be empty, since an empty string is found at
  // every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

const std::vector<SceneDashboard>& builtinSceneDashboards() {
  // The name inside "${...}" must equal the page's tag without "search-": the tag
  // "search-monitoring_point" fills "${monitoring_point}". If the two differ, the placeholder
  // stays in the link. A page with two tags needs both placeholders.
  static const std::vector<SceneDashboard> list = {
      page("all-services", "All Services", link("/all-services"), {"services"}, "", "",
           "Browse all services"),
      page("all-locations", "All Locations", link("/all-locations"), {"locations"}, "", "",
           "Browse all locations"),
      page("all-monitoring-points", "All Monitoring Points", link("/all-monitoring-points"),
           {"monitoring-points"}, "", "", "Browse all monitoring points"),
      page("all-protocols", "All Protocols", link("/all-protocols"), {"protocols"}, "", "",
           "Browse all protocols"),
      page("service-details", "Service Details",
           link("/all-services/service/drilldown?var-service=${service}"), {"search-service"},
           "All Services", link("/all-services"), "Browse service details"),
      page("location-details", "Location Details",
           link("/all-locations/location/drilldown?var-location=${location}"), {"search-location"},
           "All Locations", link("/all-locations"), "Browse location details"),
      page("monitoring-point-details", "Monitoring Point Details",
           link("/all-monitoring-points/monitoring-point/drilldown"
                "?var-monitoring_point=${monitoring_point}"),
           {"search-monitoring_point"}, "All Monitoring Points", link("/all-monitoring-points"),
           "Browse monitoring point details"),
      page("protocol-details", "Protocol Details",
           link("/all-protocols/protocol/drilldown"
                "?var-transport=${transport}&var-protocol=${protocol}"),
           {"search-transport", "search-protocol"}, "All Protocols", link("/all-protocols"),
           "Browse protocol details"),
      page("endpoint-details", "Endpoint Details", link("/endpoint?var-endpoint=${ip}"),
           {"search-ip"}, "", "", "Browse endpoint details"),
      page("conversation", "Conversation", link("/conversation/${conversation}"),
           {"search-conversation"}, "", "", "Browse conversation"),
  };
  return list;
}

std::unique_ptr<SceneDashboardSearch> NewSceneDashboardSearch(
    std::vector<SceneDashboard> dashboards) {
  // The list was taken by value, so the search owns its pages independently of the built-in table.
  return std::make_unique<SceneDashboardSearch>(std::move(dashboards));
}

Dashboard toDashboard(const SceneDashboard& d) {
  Dashboard out;
  out.Title = d.Title;
  out.URL = d.URL;
  out.Type = std::string(typeSceneDB);
  out.Tags = d.Tags;
  out.IsStarred = d.IsStarred;
  out.ParentTitle = d.ParentTitle;
  out.ParentURL = d.ParentURL;
  out.Description = d.Description;
  return out;
}

// Copies links as they stand, so it suits pages without placeholders. An empty key and value, as
// the listing passes, are later left out of the JSON.
dashboardList composeResults(std::span<const SceneDashboard> dashboards, std::string_view key,
                             std::string_view value) {
  dashboardList out;
  for (const SceneDashboard& d : dashboards) {
    Dashboard r = toDashboard(d);
    r.QueryParamKey = key;
    r.QueryParamValue = value;
    if (!out) out.emplace();
    out->push_back(std::move(r));
  }
  return out;
}

dashboardList applySearchValues(std::span<const SceneDashboard> dashboards, std::string_view type,
                                const std::vector<std::string>& values) {
  const auto tags = searchTypeTags(type);
  dashboardList out;
  for (const SceneDashboard& d : dashboards) {
    // Results are grouped by page and, within a page, follow the order of the values.
    for (const std::string& v : values) {
      // A fresh copy for each value, because `replaceAll` uses up the placeholders; a second value
      // would find nothing left to fill.
      Dashboard r = toDashboard(d);
      std::optional<std::vector<std::string>> parts = searchValueParts(type, v);
      if (!parts) continue;
      // With the parts tcp and http, "var-transport=${transport}&var-protocol=${protocol}" becomes
      // "var-transport=tcp&var-protocol=http".
      for (size_t i = 0; i < tags.size(); ++i) {
        const std::string placeholder = "${" + std::string(tagVariableName(tags[i])) + "}";
        replaceAll(r.URL, placeholder, base::queryEscape((*parts)[i]));
      }
      r.QueryParamKey = type;
      r.QueryParamValue = v;
      if (!out) out.emplace();
      out->push_back(std::move(r));
    }
  }
  return out;
}

dashboardList SceneDashboardSearch::searchByTags(std::string_view type,
                                                 const std::vector<std::string>& values) const {
  const auto wanted = searchTypeTags(type);
  // Matching pages need not be neighbors in `dashboards_`, so they are copied together to form the
  // span that `applySearchValues` takes.
  std::vector<SceneDashboard> collected;
  for (const SceneDashboard& d : dashboards_) {
    if (tagsMatch(d.Tags, wanted)) collected.push_back(d);
  }
  return applySearchValues(collected, type, values);
}

dashboardList SceneDashboardSearch::searchByTitle(std::string_view text) const {
  // Both sides are lowered, so "SERV" finds "All Services"; "Service Details" matches too but is
  // held back by its search tag. An empty text is found in every title and thus lists all untagged
  // pages.
  const std::string needle = base::toLowerUnicode(text);
  std::vector<SceneDashboard> collected;
  for (const SceneDashboard& d : dashboards_) {
    if (base::toLowerUnicode(d.Title).find(needle) != std::string::npos && hasNoSearchTag(d)) {
      collected.push_back(d);
    }
  }
  // Records the text as the caller typed it, not the lowered form.
  return composeResults(collected, searchTypeTitle, text);
}

host::task<base::result<dashboardList>> SceneDashboardSearch::Search(
    const host::request&, const SearchCriteria& criteria) const {
  dashboardList out;
  if (criteria.SearchType == searchTypeTitle) {
    out = searchByTitle(criteria.SearchValues.empty() ? std::string_view()
                                                      : criteria.SearchValues.front());
  } else if (!criteria.SearchType.empty()) {
    out = searchByTags(criteria.SearchType, criteria.SearchValues);
  } else if (criteria.QueryString.empty() || criteria.SearchFavorites) {
    // Reached without a type, and only for an empty query string or a favorites search. A request
    // with just "limit=5" gets an absent list from here.
    std::vector<SceneDashboard> browse;
    std::copy_if(dashboards_.begin(), dashboards_.end(), std::back_inserter(browse),
                 hasNoSearchTag);
    out = composeResults(browse, "", "");
  }
  // Comes last so that it narrows the result of whichever branch ran; `out` may still be absent at
  // this point.
  if (criteria.SearchFavorites) out = keepStarred(std::move(out));
  co_return out;
}

}  // namespace plugin::v1
