/*
 * Holds fixed demo tables and turns them into the JSON bodies that the HTTP handlers in main.cc
 * send. A search walks dashboards() in table order, skips the rows that matches() refuses and
 * writes the rest into one output string, passing titles through slugify() to form the links. The
 * analytics lists go the same way, one list per response. The tables are function-local statics,
 * built on the first call and constant after it, so calls share no mutable state and may come in
 * any order.
 */
#include "demo/demo_data.h"

#include <algorithm>
#include <cctype>

#include "base/json_writer.h"

namespace demo {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which the bytes of UTF-8 text are where char is signed.
std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const std::vector<dashboard>& dashboards() {
  // Search tags make a dashboard a label-search target; plain tags are for people. One UID
  // ("all_services_overview") is on the plugin's exclusion list and must never show up in its
  // results.
  // clang-format off
  static const std::vector<dashboard> list = {
    {101, "web-services-overview", "Web Services Overview", {"search-service", "web"}, true, 11, "folder-services", "Services"},
    {102, "service-latency", "Service Latency", {"search-service", "latency"}, false, 11, "folder-services", "Services"},
    {103, "all_services_overview", "All Services Overview", {"search-service"}, false, 11, "folder-services", "Services"},
    {104, "location-traffic", "Location Traffic", {"search-location", "traffic"}, true, 12, "folder-network", "Network"},
    {105, "location-latency-map", "Location Latency Map", {"search-location", "latency"}, false, 12, "folder-network", "Network"},
    {106, "monitoring-point-health", "Monitoring Point Health", {"search-monitoring_point"}, false, 12, "folder-network", "Network"},
    {107, "endpoint-conversations", "Endpoint Conversations", {"search-ip", "conversations"}, false, 12, "folder-network", "Network"},
    {108, "protocol-breakdown", "Protocol Breakdown", {"search-transport", "search-protocol"}, true, 12, "folder-network", "Network"},
    {109, "webshop-checkout-kpis", "Webshop Checkout KPIs", {"business", "web"}, true, 0, "", ""},
    {110, "dns-resolver-health", "DNS Resolver Health", {"dns", "infrastructure"}, false, 0, "", ""},
    {111, "database-performance", "Database Performance", {"database", "postgres"}, false, 0, "", ""},
    {112, "tls-certificate-expiry", "TLS Certificate Expiry", {"security", "web"}, false, 0, "", ""},
    {113, "network-capacity-planning", "Network Capacity Planning", {"capacity"}, false, 0, "", ""},
  };
  // clang-format on
  return list;
}

// A separator is only remembered in dash and written when the next letter or digit arrives, so a
// run yields one "-" and a trailing run none. "TLS -- Expiry!" becomes "tls-expiry": the run after
// "TLS" sets dash, "E" writes it, and nothing follows the "!" to write another.
std::string slugify(const std::string& title) {
  std::string out;
  bool dash = false;
  for (unsigned char c : title) {
    if (std::isalnum(c)) {
      // While out is still empty the dash is dropped, so a title that starts with a space gets no
      // leading "-".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      dash = true;
    }
  }
  return out;
}

// Each filter can only refuse, so a default searchQuery matches every dashboard.
bool matches(const dashboard& d, const searchQuery& q) {
  if (q.type && *q.type != "dash-db") return false;
  if (q.starred && !d.isStarred) return false;
  for (const std::string& t : q.tags) {
    if (std::find(d.tags.begin(), d.tags.end(), t) == d.tags.end()) return false;
  }
  if (!q.query.empty() && lowerASCII(d.title).find(lowerASCII(q.query)) == std::string::npos) {
    return false;
  }
  return true;
}

std::string grafanaSearchJSON(const searchQuery& q) {
  std::string out;
  base::jsonWriter w(out);
  w.beginArray();
  for (const dashboard& d : dashboards()) {
    if (!matches(d, q)) continue;
    const std::string slug = slugify(d.title);
    w.beginObject();
    w.key("id");
    w.int64(d.id);
    w.key("uid");
    w.string(d.uid);
    w.key("title");
    w.string(d.title);
    w.key("uri");
    w.string("db/" + slug);
    w.key("url");
    w.string("/d/" + d.uid + "/" + slug);
    w.key("slug");
    w.string("");
    w.key("type");
    w.string("dash-db");
    w.key("tags");
    w.beginArray();
    for (const std::string& t : d.tags) w.string(t);
    w.endArray();
    w.key("isStarred");
    w.boolean(d.isStarred);
    // Dashboards outside a folder have ID 0 and leave out all four folder keys instead of sending
    // empty ones.
    if (d.folderID != 0) {
      w.key("folderId");
      w.int64(d.folderID);
      w.key("folderUid");
      w.string(d.folderUID);
      w.key("folderTitle");
      w.string(d.folderTitle);
      w.key("folderUrl");
      w.string("/dashboards/f/" + d.folderUID + "/" + slugify(d.folderTitle));
    }
    w.key("sortMeta");
    w.int64(0);
    w.endObject();
  }
  w.endArray();
  return out;
}

// The handlers in main.cc capture references to the elements, so the vector must outlive the
// servers and must not be resized; the static constant gives both.
const std::vector<analyticsList>& analyticsLists() {
  static const std::vector<analyticsList> lists = {
      {"/api/epg_fr/labels/services/",
       "name",
       {{"webshop"},
        {"web-frontend"},
        {"api-gateway"},
        {"payment-service"},
        {"postgres"},
        {"legacy-crm", true}}},
      {"/api/epg_fr/labels/locations/",
       "name",
       {{"Paris-DC"},
        {"Lyon-Office"},
        {"Berlin-DC"},
        {"Madrid-Office"},
        {"London-Branch"},
        {"Old-Branch", true}}},
      {"/api/epg_fr/monitoring_points/",
       "monitoring_point",
       {{"mp-core-01"}, {"mp-edge-02"}, {"mp-dmz-03"}, {"mp-branch-04"}, {"mp-lab-99", true}}},
      {"/api/epg_fr/known_tcp_protocols/",
       "protocol",
       {{"HTTP"}, {"HTTPS"}, {"SSH"}, {"MySQL"}, {"PostgreSQL"}, {"DNS"}, {"Telnet", true}}},
      {"/api/epg_fr/known_udp_protocols/",
       "protocol",
       {{"DNS"}, {"NTP"}, {"QUIC"}, {"SNMP"}, {"Syslog"}}},
  };
  return lists;
}

std::string analyticsListJSON(const analyticsList& list) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("data");
  w.beginArray();
  for (const listItem& item : list.items) {
    w.beginObject();
    w.key(list.field);
    w.string(item.value);
    if (item.exclude) {
      w.key("exclude");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endArray();
  w.key("total");
  // Excluded items are written and counted too: the services list has six items, one of them
  // excluded, and reports a total of 6.
  w.int64(static_cast<long long>(list.items.size()));
  w.endObject();
  return out;
}

}  // namespace demo
