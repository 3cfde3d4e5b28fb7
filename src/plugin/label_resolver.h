// Label resolution for the open search: `labelResolver`, the lookup of one search type, and
// `storeInto`, the task that runs a lookup (or any task) side by side with others into a slot of
// its own.
//
// A lookup turns a typed text into label sets (one `tagMap` per matching value) from the sources
// its resolver was built with, through their caches. Lookups never fail: a failed source is
// logged at Warn and contributes nothing. Implementations hold their clients and are
// thread-safe. The registry that dispatches a search type to its resolver is
// `analyticsLabelResolver` (analytics_labels.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/async.h"
#include "host/context.h"
#include "plugin/dashboard_record.h"
#include "plugin/resources.h"

namespace plugin {

class labelResolver {
 public:
  virtual ~labelResolver() = default;
  // The label sets whose values contain `text` (ignoring letter case). Upstream calls carry the
  // caller's identity and are bound to `ctx`.
  virtual host::task<std::vector<tagMap>> findTags(const host::context& ctx,
                                                   const requestAuth& auth, std::string text) = 0;
};

// Runs `t` and stores its value in `*out`, so that tasks of different value types can be joined
// with host::whenAll. `*out` must outlive the task.
template <class T>
host::task<void> storeInto(host::task<T> t, T* out) {
  *out = co_await std::move(t);
}

}  // namespace plugin
