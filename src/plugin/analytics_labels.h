// Label resolution for the open search: the `labelResolver` interface the engine uses, and the
// registry `analyticsLabelResolver` that dispatches a search type to its `resolver`.
//
// A lookup turns a typed text into label sets (one `tagMap` per matching value) using the
// analytics server and InfluxDB through their caches. Lookups never fail: a failed source is
// logged at Warn and contributes nothing. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.h"
#include "host/context.h"
#include "plugin/resources.h"
#include "plugin/dashboards.h"

namespace plugin {

class labelResolver {
 public:
  virtual ~labelResolver() = default;
  // The label sets the text may mean for this search type; empty for an empty text or a type
  // without resolver. Upstream calls carry the caller's identity and are bound to `ctx`.
  virtual host::task<std::vector<tagMap>> lookup(const host::context& ctx, const requestAuth& auth,
                                                 std::string searchType, std::string text) = 0;
};

class lumenoClient;
class influxClient;

// The lookup of one search type. Implementations never fail: a failed source is logged at Warn
// and contributes nothing. Thread-safe.
class resolver {
 public:
  virtual ~resolver() = default;
  // The label sets whose values contain `text` (ignoring letter case). Upstream calls carry the
  // caller's identity and are bound to `ctx`.
  virtual host::task<std::vector<tagMap>> findTags(const host::context& ctx,
                                                   const requestAuth& auth,
                                                   const lumenoClient& lumeno,
                                                   const influxClient& influx,
                                                   std::string text) = 0;
};

// The registry: one resolver per label search type ("service", "location", "monitoring_point",
// "protocol"), sharing the two clients. Read-only after construction.
class analyticsLabelResolver final : public labelResolver {
 public:
  analyticsLabelResolver(std::shared_ptr<lumenoClient> lumeno,
                         std::shared_ptr<influxClient> influx,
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
