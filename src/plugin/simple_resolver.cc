#include "plugin/simple_resolver.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "host/log.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

namespace {

const std::shared_ptr<const labelList>& emptyLabels() {
  static const std::shared_ptr<const labelList> empty = std::make_shared<const labelList>();
  return empty;
}

// filterAndMap over several lists taken as one, without copying them together.
std::vector<tagMap> filterAndMapLists(std::initializer_list<const labelList*> lists,
                                      std::string_view text, const Tag& tag) {
  const std::string needle = base::toLowerUnicode(text);
  std::vector<tagMap> out;
  std::unordered_set<std::string_view> seen;
  for (const labelList* list : lists) {
    for (const std::string& value : *list) {
      if (!seen.insert(value).second) continue;
      if (base::toLowerUnicode(value).find(needle) == std::string::npos) continue;
      out.push_back(tagMap{{tag, value}});
    }
  }
  return out;
}

}  // namespace

std::vector<tagMap> filterAndMap(const std::vector<std::string>& values, std::string_view text,
                                 const Tag& tag) {
  return filterAndMapLists({&values}, text, tag);
}

simpleResolver::simpleResolver(Tag tag, lumenoTagConfig lumenoTag,
                               std::vector<influxTagConfig> influxTags, monotonicClock clock)
    : tag_(std::move(tag)),
      lumenoTag_(std::move(lumenoTag)),
      influxTags_(std::move(influxTags)),
      lumenoCache_(newPerUserCache<labelList>("labels_lumeno_" + tag_, perUserCapacity, cacheTTL,
                                              clock)),
      influxCache_(newTTLCache<labelList>("labels_influx_" + tag_, cacheTTL, clock)) {}

std::unique_ptr<simpleResolver> newSimpleResolver(Tag tag, lumenoTagConfig lumenoTag,
                                                  std::vector<influxTagConfig> influxTags) {
  return std::make_unique<simpleResolver>(std::move(tag), std::move(lumenoTag),
                                          std::move(influxTags));
}

std::vector<tagMap> simpleResolver::findTags(const host::request& req,
                                             const lumenoClient& lumeno,
                                             const influxClient& influx, std::string_view text) {
  labels got = fetchLabels(req, lumeno, influx);
  return filterAndMapLists({got.lumeno.get(), got.influx.get()}, text, tag_);
}

simpleResolver::labels simpleResolver::fetchLabels(const host::request& req,
                                                   const lumenoClient& lumeno,
                                                   const influxClient& influx) {
  const requestAuth auth = extractAuth(req);
  const host::context& ctx = req.ctx;

  labels out{emptyLabels(), emptyLabels()};
  bool influxDone = false;
  auto fetchInflux = [&] {
    auto got = influxCache_->get(
        [&]() -> base::result<labelList> { return fetchInfluxLabels(ctx, influx, auth); });
    if (got.ok()) out.influx = *got;
    influxDone = true;
  };
  // When this call loads the analytics list, the InfluxDB side runs while that request is in
  // flight; otherwise it runs after the cache answered.
  auto names = lumenoCache_->get(authCacheKey(auth), [&]() -> base::result<labelList> {
    return loadLumenoLabels(ctx, lumeno, auth, fetchInflux);
  });
  if (names.ok()) out.lumeno = *names;
  if (!influxDone) fetchInflux();
  return out;
}

labelList simpleResolver::fetchLumenoLabels(const host::context& ctx, const lumenoClient& lumeno,
                                            const requestAuth& auth) {
  return loadLumenoLabels(ctx, lumeno, auth, nullptr);
}

labelList simpleResolver::loadLumenoLabels(const host::context& ctx, const lumenoClient& lumeno,
                                           const requestAuth& auth,
                                           const std::function<void()>& meanwhile) {
  const auto start = std::chrono::steady_clock::now();
  lumenoListCall call = lumeno.startList(ctx, lumenoTag_.path, lumenoTag_.field, auth);
  if (meanwhile) meanwhile();
  base::result<std::vector<std::string>> names = call.wait();
  host::logger().debug("Lumeno fetchList", {{"path", lumenoTag_.path}, {"ms", elapsedMS(start)}});
  if (!names.ok()) {
    host::logger().warn("Lumeno label fetch failed",
                        {{"path", lumenoTag_.path}, {"error", names.err()}});
    return {};
  }
  return std::move(names).value();
}

labelList simpleResolver::fetchInfluxLabels(const host::context& ctx, const influxClient& influx,
                                            const requestAuth& auth) {
  std::vector<influxQuery> queries;
  std::vector<std::chrono::steady_clock::time_point> starts;
  queries.reserve(influxTags_.size());
  for (const influxTagConfig& source : influxTags_) {
    starts.push_back(std::chrono::steady_clock::now());
    queries.push_back(influx.startQuery(ctx, source.db, source.query, auth));
  }
  labelList merged;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    base::result<std::vector<std::string>> values = queries[i].wait();
    const std::string& db = influxTags_[i].db;
    host::logger().debug("InfluxDB queryTagValues", {{"db", db}, {"ms", elapsedMS(starts[i])}});
    if (!values.ok()) {
      host::logger().warn("InfluxDB label fetch failed", {{"db", db}, {"error", values.err()}});
      continue;
    }
    merged.insert(merged.end(), std::make_move_iterator(values->begin()),
                  std::make_move_iterator(values->end()));
  }
  return merged;
}

}  // namespace plugin
