/*
 * Answers a label search by picking one resolver from a table keyed by search type and awaiting
 * it. The factory fills the table, pairing each type with what it reads from the analytics server
 * and InfluxDB; the constructor takes the entries over, and lookup only reads them. A type missing
 * from the table gets an empty list, not an error.
 */
#include "plugin/analytics_labels.h"

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/protocol_resolver.h"
#include "plugin/simple_resolver.h"

namespace plugin {

// The member map has a transparent comparator, so its type differs from the parameter's and the
// map cannot be moved whole. Moving entry by entry hands over each unique_ptr, which cannot be
// copied.
analyticsLabelResolver::analyticsLabelResolver(
    std::map<SearchType, std::unique_ptr<labelResolver>> resolvers)
    : resolvers_(std::make_move_iterator(resolvers.begin()),
                 std::make_move_iterator(resolvers.end())) {}

analyticsLabelResolver::~analyticsLabelResolver() = default;

// The coroutine holds ctx and auth by reference, so they and this object must outlive the task;
// the strings live in its frame.
host::task<std::vector<tagMap>> analyticsLabelResolver::lookup(const host::context& ctx,
                                                               const requestAuth& auth,
                                                               std::string searchType,
                                                               std::string text) {
  if (text.empty()) co_return std::vector<tagMap>{};
  auto it = resolvers_.find(searchType);
  if (it == resolvers_.end()) co_return std::vector<tagMap>{};
  std::vector<tagMap> found = co_await it->second->findTags(ctx, auth, std::move(text));
  co_return found;
}

namespace {

// The flows and tcp statements for the values of `key` whose "<key>_exclude" flag is false. The
// tcp statement names the server-side and the client-side measurement together.
std::vector<influxTagConfig> unexcludedValuesOf(std::string_view key) {
  const std::string k(key);
  // For hosts_group the filter is hosts_group_exclude =~ /^[fF]alse$/, which accepts "false" and
  // "False" but not "FALSE". The key is inserted unescaped, so it must be a plain tag name.
  const std::string where = " WITH KEY = \"" + k + "\" WHERE " + k + "_exclude =~ /^[fF]alse$/";
  return {
      {"flows", R"(SHOW TAG VALUES FROM "flows_summary_ip")" + where},
      {"tcp",
       R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_server_ip", "tcp_timeslice_summary_client_ip")" +
           where},
  };
}

}  // namespace

std::unique_ptr<analyticsLabelResolver> newAnalyticsLabelResolver(
    const std::shared_ptr<const lumenoClient>& lumeno,
    const std::shared_ptr<const influxClient>& influx) {
  std::map<SearchType, std::unique_ptr<labelResolver>> table;
  // The InfluxDB tag is not named after the search type: services come from custom_application,
  // locations below from hosts_group.
  table["service"] = newSimpleResolver(
      "service", lumenoTagSource{lumeno, {"/api/epg_fr/labels/services/", "name"}},
      influxTagSource{influx, unexcludedValuesOf("custom_application")});
  table["location"] = newSimpleResolver(
      "location", lumenoTagSource{lumeno, {"/api/epg_fr/labels/locations/", "name"}},
      influxTagSource{influx, unexcludedValuesOf("hosts_group")});
  // Unlike the two entries above, these statements test no exclude flag.
  table["monitoring_point"] = newSimpleResolver(
      "monitoring_point",
      lumenoTagSource{lumeno, {"/api/epg_fr/monitoring_points/", "monitoring_point"}},
      influxTagSource{
          influx,
          {{"flows",
            R"(SHOW TAG VALUES FROM "flows_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))"},
           {"tcp",
            R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))"}}});
  // Takes bare measurement names where the simple resolvers take whole statements.
  table["protocol"] = newProtocolResolver(lumeno, influx,
                                          {
                                              {"flows", "flows_summary_application_port"},
                                              {"tcp", "tcp_timeslice_summary_application_port"},
                                          });
  return std::make_unique<analyticsLabelResolver>(std::move(table));
}

}  // namespace plugin
