/*
 * Turns a piece of text into label sets by searching up to two cached value lists, one from the
 * analytics server and one from InfluxDB. A search asks both caches side by side; a cache that has
 * to load runs a loader, which calls the upstream client and returns a plain list. That list
 * becomes a labelIndex, which is shared read-only from then on and scanned for matches. Upstream
 * failures end in the loaders as a log line and a shorter list, so the search itself sees only
 * missing values.
 */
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

// One shared, immutable empty index stands in for a source that is left out or failed, so callers
// can dereference their pointers without a null check.
const std::shared_ptr<const labelIndex>& emptyLabels() {
  static const std::shared_ptr<const labelIndex> empty = std::make_shared<const labelIndex>();
  return empty;
}

// The matching rule over `first` then `second`, taken as one list: a value of `second` that
// `first` holds counts once, where `first` has it.
std::vector<tagMap> filterAndMapIndexes(const labelIndex& first, const labelIndex& second,
                                        std::string_view text, const Tag& tag) {
  // Lowered once here; the indexed forms went through the same function, so a plain substring test
  // ignores case.
  const std::string needle = base::toLowerUnicode(text);
  // The values first, so that the sets are made in room of their exact size: a long list of
  // matches does not hold two copies of the set list while it grows.
  std::vector<const std::string*> values;
  first.lowered.forEachContaining(needle,
                                  [&](std::size_t i) { values.push_back(&first.values[i]); });
  // With `first` {"db", "Web"}, `second` {"db", "web"} and the text "B", the result is db, Web,
  // web: the second "db" is dropped, while "web" stays because membership is compared exactly, not
  // by lower-cased form.
  second.lowered.forEachContaining(needle, [&](std::size_t i) {
    if (first.members.count(second.values[i]) == 0) values.push_back(&second.values[i]);
  });
  std::vector<tagMap> out;
  out.reserve(values.size());
  // The strings are copied into the sets here, so the result does not depend on the indexes, which
  // the collected pointers still need up to this point.
  for (const std::string* v : values) out.push_back(tagMap{{tag, *v}});
  return out;
}

}  // namespace

labelIndex::labelIndex(const labelList& list) {
  // The size of the list with its duplicates is an upper bound for the distinct values, so
  // `values` never reallocates in the loop below. A reallocation would leave the views in
  // `members` dangling.
  values.reserve(list.size());
  members.reserve(list.size());
  for (const std::string& v : list) {
    if (members.count(v) != 0) continue;
    // Stored first, then viewed: the view must refer to the copy in `values`, since `list` may be
    // gone once the constructor returns.
    values.push_back(v);
    members.insert(values.back());  // reserved: the strings do not move
  }
  // Counts the bytes of the original spelling; lower-casing can change a value's UTF-8 length, so
  // this is an estimate.
  std::size_t bytes = 0;
  for (const std::string& v : values) bytes += v.size();
  lowered.reserve(values.size(), bytes);
  // Added in the order of `values`, because a search uses the position of a lowered entry to pick
  // the original value.
  for (const std::string& v : values) lowered.add(base::toLowerUnicode(v));
}

std::vector<tagMap> filterAndMap(const std::vector<std::string>& values, std::string_view text,
                                 const Tag& tag) {
  // The temporary index lives until the call returns, which is long enough because the result
  // holds copies.
  return filterAndMapIndexes(labelIndex(values), *emptyLabels(), text, tag);
}

simpleResolver::simpleResolver(Tag tag, std::optional<lumenoTagSource> lumeno,
                               std::optional<influxTagSource> influx, const monotonicClock& clock)
    : tag_(std::move(tag)), lumeno_(std::move(lumeno)), influx_(std::move(influx)) {
  // The cache names use `tag_` because the parameter has already been moved from. A cache pointer
  // stays null for a source left out, and fetchLabels tests that pointer to decide whom to ask.
  if (lumeno_) {
    lumenoCache_ = newPerUserCache<labelIndex>("labels_lumeno_" + tag_, cacheTTL, clock);
  }
  if (influx_) influxCache_ = newTTLCache<labelIndex>("labels_influx_" + tag_, cacheTTL, clock);
}

std::unique_ptr<simpleResolver> newSimpleResolver(Tag tag, std::optional<lumenoTagSource> lumeno,
                                                  std::optional<influxTagSource> influx) {
  return std::make_unique<simpleResolver>(std::move(tag), std::move(lumeno), std::move(influx));
}

host::task<std::vector<tagMap>> simpleResolver::findTags(const host::context& ctx,
                                                         const requestAuth& auth,
                                                         std::string text) {
  // `got` shares ownership of both indexes, so they stay alive through the scan even if a cache
  // replaces its entry meanwhile.
  labels got = co_await fetchLabels(ctx, auth);
  co_return filterAndMapIndexes(*got.lumeno, *got.influx, text, tag_);
}

host::task<simpleResolver::labels> simpleResolver::fetchLabels(const host::context& ctx,
                                                               const requestAuth& auth) {
  // The sources side by side, each from its own cache; one that fails stays empty.
  labels out{emptyLabels(), emptyLabels()};
  // `sources` and `slots` grow in step, so result i belongs to slot i. With InfluxDB alone, result
  // 0 goes to `out.influx`.
  std::vector<host::task<base::result<std::shared_ptr<const labelIndex>>>> sources;
  std::vector<std::shared_ptr<const labelIndex>*> slots;
  if (lumenoCache_ != nullptr) {
    // The loader holds its own copy of `auth`, so it does not rely on the caller's reference when
    // it runs.
    auto loader = [this, auth](const host::context& loadCtx) {
      return loadedAs<labelIndex>(fetchLumenoLabels(loadCtx, auth));
    };
    sources.push_back(lumenoCache_->get(ctx, authCacheKey(auth), std::move(loader)));
    slots.push_back(&out.lumeno);
  }
  if (influxCache_ != nullptr) {
    auto loader = [this, auth](const host::context& loadCtx) {
      return loadedAs<labelIndex>(fetchInfluxLabels(loadCtx, auth));
    };
    sources.push_back(influxCache_->get(ctx, std::move(loader)));
    slots.push_back(&out.influx);
  }
  std::vector<base::result<std::shared_ptr<const labelIndex>>> got =
      co_await host::whenAll(std::move(sources));
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A failed load leaves the shared empty index in its slot, so both pointers in the answer are
    // non-null.
    if (got[i].ok()) *slots[i] = *got[i];
  }
  co_return out;
}

host::task<labelList> simpleResolver::fetchLumenoLabels(const host::context& ctx,
                                                        requestAuth auth) {
  const lumenoTagConfig& list = lumeno_->list;
  std::chrono::steady_clock::duration took{};
  base::result<std::vector<std::string>> names =
      co_await lumeno_->client->fetchList(ctx, list.path, list.field, std::move(auth), &took);
  // Logged before the outcome is looked at, so failed calls show their duration too.
  host::logger().debug("Lumeno fetchList", {{"path", list.path}, {"ms", wholeMS(took)}});
  if (!names.ok()) {
    host::logger().warn("Lumeno label fetch failed", {{"path", list.path}, {"error", names.err()}});
    // An empty list rather than an error: the cache sees a successful load.
    co_return labelList{};
  }
  co_return std::move(names).value();
}

host::task<labelList> simpleResolver::fetchInfluxLabels(const host::context& ctx,
                                                        requestAuth auth) {
  const std::vector<influxTagConfig>& tags = influx_->statements;
  std::vector<influxClient::statement> statements;
  statements.reserve(tags.size());
  // One statement per configured source in the same order, which lets the loop below name the
  // database of result i through `tags[i]`.
  for (const influxTagConfig& tag : tags) statements.push_back({tag.db, tag.query});
  std::vector<influxClient::tagValues> results =
      co_await influx_->client->queryEach(ctx, statements, auth, "InfluxDB queryTagValues");
  labelList merged;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& db = tags[i].db;
    if (!results[i].ok()) {
      host::logger().warn("InfluxDB label fetch failed", {{"db", db}, {"error", results[i].err()}});
      // Only the failed statement is skipped: if the second of three fails, the values of the
      // first and third are still merged.
      continue;
    }
    // Moves the strings out of the results. Values found by several statements are kept here and
    // reduced to one when the labelIndex is built.
    merged.insert(merged.end(), std::make_move_iterator(results[i]->begin()),
                  std::make_move_iterator(results[i]->end()));
  }
  co_return merged;
}

}  // namespace plugin
