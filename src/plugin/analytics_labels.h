// The label resolver registry of the open search: `analyticsLabelResolver` dispatches a search
// type to its `resolver` (label_resolver.h), sharing the analytics server and InfluxDB clients
// among them. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.h"
#include "host/context.h"
#include "plugin/dashboards.h"
#include "plugin/label_resolver.h"
#include "plugin/resources.h"

namespace plugin {

class lumenoClient;
class influxClient;

// The registry: one resolver per label search type ("service", "location", "monitoring_point",
// "protocol"), sharing the two clients. Read-only after construction.
class analyticsLabelResolver final : public labelResolver {
 public:
  analyticsLabelResolver(std::shared_ptr<lumenoClient> lumeno, std::shared_ptr<influxClient> influx,
                         std::map<SearchType, std::unique_ptr<resolver>> tagResolvers);
  ~analyticsLabelResolver() override;

  host::task<std::vector<tagMap>> lookup(const host::context& ctx, const requestAuth& auth,
                                         std::string searchType, std::string text) override;

  // The resolver registered for a type, or nullptr.
  resolver* resolverFor(std::string_view searchType) const;

 private:
  std::shared_ptr<lumenoClient> lumeno_;
  std::shared_ptr<influxClient> influx_;
  std::map<SearchType, std::unique_ptr<resolver>, std::less<>> tagResolvers_;
};

// The registry of the open search: the three simple resolvers and the protocol resolver, each
// with fresh caches.
std::unique_ptr<analyticsLabelResolver> newAnalyticsLabelResolver(
    std::shared_ptr<lumenoClient> lumeno, std::shared_ptr<influxClient> influx);

}  // namespace plugin
