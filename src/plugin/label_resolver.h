// Label resolution for the open search: the `labelResolver` interface the engine uses, and the
// `resolver` interface of one search type that a registry dispatches to.
//
// A lookup turns a typed text into label sets (one `tagMap` per matching value) using the
// analytics server and InfluxDB through their caches. Lookups never fail: a failed source is
// logged at Warn and contributes nothing. Implementations are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "host/async.h"
#include "host/context.h"
#include "plugin/dashboards.h"
#include "plugin/resources.h"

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

}  // namespace plugin
