// Label resolution for the open search: the `labelResolver` interface the engine uses, and the
// registry `analyticsLabelResolver` that dispatches a search type to its `resolver`.
//
// A lookup turns a typed text into label sets (one `tagMap` per matching value) using the
// analytics server and InfluxDB through their caches. Lookups never fail: a failed source is
// logged at Warn and contributes nothing. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "host/http.h"
#include "plugin/dashboards.h"

namespace plugin {

class labelResolver {
 public:
  virtual ~labelResolver() = default;
  // The label sets the text may mean for this search type; empty for an empty text or a type
  // without resolver. Upstream calls use the identity and the cancellation of `req`.
  virtual std::vector<tagMap> lookup(const host::request& req, std::string_view searchType,
                                     std::string_view text) = 0;
};

}  // namespace plugin
