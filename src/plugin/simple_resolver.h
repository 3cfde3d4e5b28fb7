// The resolver of a label kind with an analytics-server list, a few InfluxDB statements, or both
// (services, locations, monitoring points).
//
// A lookup takes the analytics server's names for the caller (cached per user: `perUserCapacity`
// users, 30 s) and the InfluxDB values (cached for all users: 30 s), merges them analytics-first
// and keeps the distinct values that contain the text, ignoring letter case. A source the
// resolver was built without contributes nothing and is never asked. The two sources are asked side
// by side and each is cached on its own when its own call ends, so a lookup waits only for the
// sources it lacks, and one with both caches cold costs about the slower upstream. Cache loads
// carry the identity of the request that started them; no thread waits on them.
//
// No error leaves a resolver: a failed source is logged at Warn, contributes nothing, and its
// (empty or partial) list is cached like a good one. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text_index.h"
#include "host/context.h"
#include "host/http.h"
#include "plugin/dashboard_record.h"
#include "plugin/label_cache.h"
#include "plugin/label_resolver.h"
#include "plugin/resources.h"

namespace plugin {

// Where the analytics server lists the names of a label kind.
struct lumenoTagConfig {
  std::string path;   // e.g. "/api/epg_fr/labels/services/"
  std::string field;  // the element member holding the name
};

// One InfluxDB source of a label kind.
struct influxTagConfig {
  std::string db;     // "flows" or "tcp"
  std::string query;  // one SHOW TAG VALUES statement, sent as written
};

class lumenoClient;
class influxClient;

// The analytics-server list of a label kind, and the client that reads it.
struct lumenoTagSource {
  std::shared_ptr<const lumenoClient> client;
  lumenoTagConfig list;
};

// The InfluxDB statements of a label kind, and the client that runs them.
struct influxTagSource {
  std::shared_ptr<const influxClient> client;
  std::vector<influxTagConfig> statements;
};

using labelList = std::vector<std::string>;

// A label list as it is searched: built once per cache fill and then only read. The values are
// de-duplicated (first occurrence kept, exact comparison), each with its lower-cased form; a
// search only scans.
struct labelIndex {
  labelIndex() = default;
  explicit labelIndex(const labelList& list);

  std::vector<std::string> values;
  base::textIndex lowered;                       // toLowerUnicode of each value
  std::unordered_set<std::string_view> members;  // views into `values`

  // A copy would leave `members` pointing into the other object's strings; a move keeps the
  // vector's buffer, and so the strings the views point at.
  labelIndex(const labelIndex&) = delete;
  labelIndex& operator=(const labelIndex&) = delete;
  labelIndex(labelIndex&&) = default;
  labelIndex& operator=(labelIndex&&) = default;
};

class simpleResolver final : public labelResolver {
 public:
  // Either source may be left out, for a kind that one upstream alone knows.
  // REQUIRES: each source given has a client.
  simpleResolver(Tag tag, std::optional<lumenoTagSource> lumeno,
                 std::optional<influxTagSource> influx,
                 const monotonicClock& clock = std::chrono::steady_clock::now);

  host::task<std::vector<tagMap>> findTags(const host::context& ctx, const requestAuth& auth,
                                           std::string text) override;

 private:
  // The analytics-server names and the InfluxDB values (both shared with the caches: read only;
  // empty for a source left out).
  struct labels {
    std::shared_ptr<const labelIndex> lumeno;
    std::shared_ptr<const labelIndex> influx;
  };
  host::task<labels> fetchLabels(const host::context& ctx, const requestAuth& auth);

  // The cache loaders; a failure gives an empty list (logged at Warn).
  host::task<labelList> fetchLumenoLabels(const host::context& ctx, requestAuth auth);
  host::task<labelList> fetchInfluxLabels(const host::context& ctx, requestAuth auth);

  const Tag tag_;
  const std::optional<lumenoTagSource> lumeno_;
  const std::optional<influxTagSource> influx_;
  std::unique_ptr<perUserCache<labelIndex>> lumenoCache_;  // only with `lumeno_`
  std::unique_ptr<ttlCache<labelIndex>> influxCache_;      // only with `influx_`
};

std::unique_ptr<simpleResolver> newSimpleResolver(Tag tag, std::optional<lumenoTagSource> lumeno,
                                                  std::optional<influxTagSource> influx);

// The matching rule: the distinct values (exact comparison, first occurrence kept) whose
// lower-cased form contains the lower-cased text, each as the label set {tag: value}, in order.
std::vector<tagMap> filterAndMap(const std::vector<std::string>& values, std::string_view text,
                                 const Tag& tag);

}  // namespace plugin
