/*
 * Supplies the hit, miss, load and coalesced counters that caches of one name add to.
 */
#include "plugin/label_cache.h"

namespace plugin {

cacheCounters cacheCounters::forName(const std::string& name) {
  host::metricsRegistry& reg = host::metrics();
  // The families are obtained once, on the first call, while the labelled counters are looked up
  // on every call. The caches inside one perUserCache pass the same name, so they count under one
  // label.
  static host::counterFamily& hits =
      reg.counter("lumeno_cache_hits_total", "Cache lookups that found a fresh value.", {"cache"});
  static host::counterFamily& misses = reg.counter(
      "lumeno_cache_misses_total", "Cache lookups that found no fresh value.", {"cache"});
  static host::counterFamily& loads =
      reg.counter("lumeno_cache_loads_total", "Upstream loads started by a cache.", {"cache"});
  static host::counterFamily& coalesced = reg.counter(
      "lumeno_cache_coalesced_total", "Cache lookups that waited for a load in flight.", {"cache"});
  return cacheCounters{&hits.with({name}), &misses.with({name}), &loads.with({name}),
                       &coalesced.with({name})};
}

}  // namespace plugin
