// The demo data set served by demo_upstreams: the dashboards of a fake Grafana and the label
// lists of a fake analytics server. The names overlap the InfluxDB demo seed
// (scripts/demo-seed.d), so a search finds the same service from both label sources.
//
// Everything here is constant data and pure functions; safe to use from any thread.
//
//   demo::searchQuery q;
//   q.tags = {"search-service"};
//   std::string body = demo::grafanaSearchJSON(q);  // JSON array of matching dashboards
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace demo {

struct dashboard {
  long long id = 0;
  std::string uid;
  std::string title;
  std::vector<std::string> tags;
  bool isStarred = false;
  // Folder, empty for the General folder.
  long long folderID = 0;
  std::string folderUID;
  std::string folderTitle;
};

// The fake Grafana's dashboards, in the order it lists them.
const std::vector<dashboard>& dashboards();

// The filters of Grafana's GET /api/search that the fake understands.
struct searchQuery {
  std::optional<std::string> type;  // "dash-db" matches all; any other type matches none
  std::vector<std::string> tags;    // every one must be on the dashboard (Grafana ANDs them)
  std::string query;                // substring of the title, ignoring ASCII letter case
  bool starred = false;             // only starred dashboards
};

bool matches(const dashboard& d, const searchQuery& q);

// The JSON array Grafana's search API would answer for `q`: one hit per matching dashboard
// with id, uid, title, uri, url ("/d/<uid>/<slug>"), slug, type, tags, isStarred, sortMeta and
// the folder fields when the dashboard is in a folder.
std::string grafanaSearchJSON(const searchQuery& q);

// One element of an analytics server list.
struct listItem {
  std::string value;
  bool exclude = false;
};

struct analyticsList {
  std::string path;   // below the server root, e.g. "/api/epg_fr/labels/services/"
  std::string field;  // the member that holds the name: "name", "monitoring_point", "protocol"
  std::vector<listItem> items;
};

// The five lists of the fake analytics server.
const std::vector<analyticsList>& analyticsLists();

// The list envelope {"data":[{"<field>":"<value>"[,"exclude":true]},...],"total":N}.
std::string analyticsListJSON(const analyticsList& list);

// Grafana's slug of a title: lower case, runs of other characters than letters and digits
// become one "-", no "-" at either end.
std::string slugify(const std::string& title);

}  // namespace demo
