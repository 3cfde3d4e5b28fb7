/*
 * Holds the fixed tables behind the search routes and answers lookups on them. The search type
 * table is the single source: the name lists, the analytics check and the details dashboard lookup
 * are derived from its rows, so a changed row reaches them all. The excluded dashboard list
 * likewise feeds the hashed set and length mask used to test a UID. Each table is a function-local
 * static, built on first call under the language's thread-safe initialization, so a table that
 * needs another simply calls it, whatever their order here.
 */
#include "plugin/constants.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace plugin {

const std::vector<searchTypeInfo>& searchTypes() {
  static const std::vector<searchTypeInfo> types = {
      {"title", {}, {}, false},
      {"ip", {"ip"}, {"endpoint-details"}, false},
      {"service", {"service"}, {"service-details"}, true},
      {"location", {"location"}, {"location-details"}, true},
      {"monitoring_point", {"monitoring_point"}, {"monitoring-point-details"}, true},
      {"protocol", {"transport", "protocol"}, {"protocol-details"}, true},
  };
  return types;
}

// Compares case-sensitively, row by row. The pointer leads into the static table, so callers may
// hold on to it.
const searchTypeInfo* findSearchType(std::string_view name) {
  for (const searchTypeInfo& t : searchTypes()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const std::vector<std::string>& allSearchTypes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const searchTypeInfo& t : searchTypes()) out.push_back(t.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& exactSearchTypes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const searchTypeInfo& t : searchTypes()) {
      // A row without details dashboards drops out, which leaves five names, "ip" through
      // "protocol", in table order.
      if (!t.detailsUIDs.empty()) out.push_back(t.name);
    }
    return out;
  }();
  return names;
}

bool isAnalyticsType(std::string_view type) {
  const searchTypeInfo* t = findSearchType(type);
  return t != nullptr && t->analytics;
}

// Returns a reference, so the empty answer must be a static too. An unknown type and "title" both
// give an empty list; callers cannot tell them apart here.
const std::vector<std::string>& detailsDashboardUIDs(std::string_view searchType) {
  static const std::vector<std::string> none;
  const searchTypeInfo* t = findSearchType(searchType);
  return t != nullptr ? t->detailsUIDs : none;
}

// The views point at string literals, which outlive every user of the list, so the lookup set can
// hold the same views without copying text.
const std::vector<std::string_view>& excludedDashboardUIDs() {
  static const std::vector<std::string_view> uids = {
      // location dashboards
      "conn_error_for_loc_and_endpoint_by_mp",
      "conn_errors_for_loc_and_mp_by_endpoints",
      "loc_conn_errors_loc_and_peer_at_mps",
      "loc_conn_errors_at_protocol_by_endpoint",
      "location_conn_errors_by_endpoints",
      "location_conn_errors_by_mps",
      "conn_errors_for_location_by_peers",
      "conn_errors_for_location_by_protocol",
      "loc_latency_n_mpoint_by_endpoints",
      "loc_latency_n_mpoint_by_peers",
      "loc_latency_n_peer_by_mpoints",
      "loc_latency_n_endpoint_by_mpoints",
      "loc_latency_by_endpoints",
      "loc_latency_by_mpoints",
      "loc_latency_by_peers",
      "loc_latency_by_protocols",
      "all_locations_overview",
      "tbst_ip_location",
      "tbst_ip_location_conv",
      // monitoring point dashboards
      "m_point_and_endpoint_by_protocols",
      "m_point_and_service_by_endpoints",
      "endpoints_at_monitoring_point",
      "protocols_at_monitoring_point",
      "services_at_monitoring_point",
      "monitoring_points_overview",
      "tbst_monitoring_points_conversations",
      "tbst_monitoring_points_endpoint_summary",
      // protocol dashboards
      "protocol_and_endpoint_by_m_points",
      "protocol_and_m_point_by_endpoints",
      "protocol_and_service_by_endpoints",
      "protocol_by_endpoints",
      "protocol_by_monitoring_points",
      "protocol_by_services",
      "explore_protocols_overview",
      "tbst_protocols_ip_conversations",
      "tbst_protocols_ip_summary",
      // service dashboards
      "conn_fail_serv_and_mp_by_endpoints",
      "conn_fail_serv_and_protocol_by_endpoints",
      "conn_failure_for_serv_and_endpoint_by_mp",
      "serv_conn_failures_by_endpoints",
      "serv_conn_failures_by_mps",
      "conn_failures_for_serv_by_peers",
      "conn_failures_for_serv_by_protocol",
      "serv_conn_failures_serv_and_peer_at_mps",
      "serv_latency_n_mpoint_by_endpoints",
      "serv_latency_n_mpoint_by_peers",
      "serv_latency_n_peer_by_mpoints",
      "serv_latency_n_endpoint_by_mpoints",
      "serv_latency_by_endpoints",
      "serv_latency_by_mpoints",
      "serv_latency_by_peers",
      "serv_latency_by_protocols",
      "all_services_overview",
      "tbst_ip_service",
      "tbst_ip_service_conv",
  };
  return uids;
}

bool isExcludedDashboardUID(std::string_view uid) {
  // Most UIDs are turned away by their length alone, before any hashing.
  struct table {
    std::uint64_t lengths = 0;  // bit n: some excluded UID is n bytes long
    std::unordered_set<std::string_view> uids;
  };
  static const table t = [] {
    table r;
    r.uids.insert(excludedDashboardUIDs().begin(), excludedDashboardUIDs().end());
    for (std::string_view u : excludedDashboardUIDs()) {
      // Shifting a 64-bit value by 64 or more is undefined, so longer UIDs get no bit; the lookup
      // sends such lengths straight to the set.
      if (u.size() < 64) r.lengths |= std::uint64_t{1} << u.size();
    }
    return r;
  }();
  // The shift binds tighter than the &, so this reads bit uid.size(). A 9-byte UID finds bit 9
  // clear and is rejected at once; a 15-byte one finds the bit set by "tbst_ip_service" and goes
  // on to the set, which compares the text.
  if (uid.size() < 64 && (t.lengths >> uid.size() & 1) == 0) return false;
  return t.uids.count(uid) != 0;
}

}  // namespace plugin
