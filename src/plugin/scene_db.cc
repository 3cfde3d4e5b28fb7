/*
 * Holds the fixed table of the plugin app's own pages as Dashboard records of type typeSceneDB.
 * The first call to sceneDashboards builds it through scene(), and later calls return the same
 * vector. getSceneDashboards copies that vector for callers that move from the records or change
 * them.
 */
#include "plugin/scene_db.h"

namespace plugin {
namespace {

// Fields without a parameter here keep Dashboard's defaults. Pages without a parent pass "" for
// both parentTitle and parentURL.
Dashboard scene(std::string uid, std::string title, std::string url, std::vector<std::string> tags,
                std::string parentTitle, std::string parentURL, std::string description) {
  Dashboard d;
  d.UID = std::move(uid);
  d.Title = std::move(title);
  d.URL = std::move(url);
  d.Type = std::string(typeSceneDB);
  d.Tags = std::move(tags);
  d.ParentTitle = std::move(parentTitle);
  d.ParentURL = std::move(parentURL);
  d.Description = std::move(description);
  return d;
}

}  // namespace

const std::vector<Dashboard>& sceneDashboards() {
  // Declared before `list`, whose initializer reads it. Both are function statics, so C++
  // initializes them once, even when first calls run at the same time.
  static const std::string app = "/graph-engine/a/ostrand-lumenodeck-app";
  // The ${...} marks are plain text to C++ and stay in the URL. Each page with such a mark has a
  // matching "search-" tag: ${ip} goes with "search-ip", and protocol-details has two of each.
  static const std::vector<Dashboard> list = {
      scene("all-services", "All Services", app + "/all-services", {"service"}, "", "",
            "Browse all services"),
      scene("all-locations", "All Locations", app + "/all-locations", {"location"}, "", "",
            "Browse all locations"),
      scene("all-monitoring-points", "All Monitoring Points", app + "/all-monitoring-points",
            {"monitoring_point"}, "", "", "Browse all monitoring points"),
      scene("all-protocols", "All Protocols", app + "/all-protocols", {"protocol"}, "", "",
            "Browse all protocols"),
      scene("service-details", "Service Details",
            app + "/all-services/service/drilldown?var-service=${service}", {"search-service"},
            "All Services", app + "/all-services", "Browse service details"),
      scene("location-details", "Location Details",
            app + "/all-locations/location/drilldown?var-location=${location}", {"search-location"},
            "All Locations", app + "/all-locations", "Browse location details"),
      scene("monitoring-point-details", "Monitoring Point Details",
            app + "/all-monitoring-points/monitoring-point/drilldown"
                  "?var-monitoring_point=${monitoring_point}",
            {"search-monitoring_point"}, "All Monitoring Points", app + "/all-monitoring-points",
            "Browse monitoring point details"),
      scene("protocol-details", "Protocol Details",
            app + "/all-protocols/protocol/drilldown?var-transport=${transport}"
                  "&var-protocol=${protocol}",
            {"search-transport", "search-protocol"}, "All Protocols", app + "/all-protocols",
            "Browse protocol details"),
      scene("endpoint-details", "Endpoint Details", app + "/endpoint?var-endpoint=${ip}",
            {"search-ip"}, "", "", "Browse endpoint details"),
  };
  return list;
}

std::vector<Dashboard> getSceneDashboards() { return sceneDashboards(); }

}  // namespace plugin
