/*
 * Answers label searches by handing the text to the resolver registered under the search type,
 * along with the two shared clients. The factory at the end fills that table once: three types get
 * a server path plus InfluxDB statements, while protocol gets measurement names. Lookups only read
 * the table, so they need no lock here.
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

// The parameter and the member are maps with different comparators, hence different types, so the
// entries are moved over one by one.
analyticsLabelResolver::analyticsLabelResolver(
    std::shared_ptr<lumenoClient> lumeno, std::shared_ptr<influxClient> influx,
    std::map<SearchType, std::unique_ptr<resolver>> tagResolvers)
    : lumeno_(std::move(lumeno)),
      influx_(std::move(influx)),
      tagResolvers_(std::make_move_iterator(tagResolvers.begin()),
                    std::make_move_iterator(tagResolvers.end())) {}

analyticsLabelResolver::~analyticsLabelResolver() = default;

// The member's std::less<> comparator lets find compare a string_view directly, without building a
// key.
resolver* analyticsLabelResolver::resolverFor(std::string_view searchType) const {
  auto it = tagResolvers_.find(searchType);
  return it == tagResolvers_.end() ? nullptr : it->second.get();
}

// The strings are taken by value, so they live in the coroutine's frame. ctx and auth are
// references: the caller must keep them, and this object, alive until the task ends.
host::task<std::vector<tagMap>> analyticsLabelResolver::lookup(const host::context& ctx,
                                                               const requestAuth& auth,
                                                               std::string searchType,
                                                               std::string text) {
  if (text.empty()) co_return std::vector<tagMap>{};
  resolver* r = resolverFor(searchType);
  // An unregistered type gives an empty list, not an error, so callers can't tell it from a search
  // without matches.
  if (r == nullptr) co_return std::vector<tagMap>{};
  std::vector<tagMap> found = co_await r->findTags(ctx, auth, *lumeno_, *influx_, std::move(text));
  co_return found;
}

namespace {

// The flows and tcp statements for the values of `key` whose "<key>_exclude" flag is false. The
// tcp statement names the server-side and the client-side measurement together.
std::vector<influxTagConfig> unexcludedValuesOf(std::string_view key) {
  const std::string k(key);
  // For hosts_group this gives: WITH KEY = "hosts_group" WHERE hosts_group_exclude =~
  // /^[fF]alse$/. The pattern accepts "false" and "False" only; a value without the flag is left
  // out too.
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
    std::shared_ptr<lumenoClient> lumeno, std::shared_ptr<influxClient> influx) {
  std::map<SearchType, std::unique_ptr<resolver>> table;
  // The search type and the InfluxDB tag differ here: service reads custom_application, and
  // location below reads hosts_group.
  table["service"] = newSimpleResolver("service", {"/api/epg_fr/labels/services/", "name"},
                                       unexcludedValuesOf("custom_application"));
  table["location"] = newSimpleResolver("location", {"/api/epg_fr/labels/locations/", "name"},
                                        unexcludedValuesOf("hosts_group"));
  // No exclude flag is checked for this type, so its statements are written out in full.
  table["monitoring_point"] = newSimpleResolver(
      "monitoring_point", {"/api/epg_fr/monitoring_points/", "monitoring_point"},
      {{"flows",
        R"(SHOW TAG VALUES FROM "flows_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))"},
       {"tcp",
        R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))"}});
  table["protocol"] = newProtocolResolver({
      {"flows", "flows_summary_application_port"},
      {"tcp", "tcp_timeslice_summary_application_port"},
  });
  return std::make_unique<analyticsLabelResolver>(std::move(lumeno), std::move(influx),
                                                  std::move(table));
}

}  // namespace plugin
