// The label resolver registry of the open search: `analyticsLabelResolver` dispatches a search
// type to its `labelResolver` (label_resolver.h). Each resolver holds the clients of the sources
// it reads; `newAnalyticsLabelResolver` hands them out. Read-only after construction;
// thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/async.h"
#include "host/context.h"
#include "plugin/dashboard_record.h"
#include "plugin/label_resolver.h"
#include "plugin/resources.h"

namespace plugin {

class lumenoClient;
class influxClient;

class analyticsLabelResolver final {
 public:
  explicit analyticsLabelResolver(std::map<SearchType, std::unique_ptr<labelResolver>> resolvers);
  ~analyticsLabelResolver();

  // The label sets the text may mean for this search type; empty for an empty text or a type
  // without resolver. Upstream calls carry the caller's identity and are bound to `ctx`.
  host::task<std::vector<tagMap>> lookup(const host::context& ctx, const requestAuth& auth,
                                         std::string searchType, std::string text);

 private:
  std::map<SearchType, std::unique_ptr<labelResolver>, std::less<>> resolvers_;
};

// The registry of the open search: "service", "location" and "monitoring_point" with simple
// resolvers and "protocol" with the protocol resolver, each with fresh caches and the clients it
// reads.
std::unique_ptr<analyticsLabelResolver> newAnalyticsLabelResolver(
    const std::shared_ptr<const lumenoClient>& lumeno,
    const std::shared_ptr<const influxClient>& influx);

}  // namespace plugin
