// The resolver of a label kind with one analytics-server list and a few InfluxDB statements
// (services, locations, monitoring points).
//
// A lookup takes the analytics server's names for the caller (cached per user: 10 users, 30 s)
// and the InfluxDB values (cached for all users: 30 s), merges them analytics-first and keeps the
// distinct values that contain the text, ignoring letter case. The two sources are asked side by
// side and each is cached on its own when its own call ends, so a lookup waits only for the
// sources it lacks, and one with both caches cold costs about the slower upstream. Cache loads
// carry the identity of the request that started them; no thread waits on them.
//
// No error leaves a resolver: a failed source is logged at Warn, contributes nothing, and its
// (empty or partial) list is cached like a good one. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text_index.h"
#include "host/context.h"
#include "host/http.h"
#include "plugin/dashboards.h"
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

class simpleResolver final : public resolver {
 public:
  simpleResolver(Tag tag, lumenoTagConfig lumenoTag, std::vector<influxTagConfig> influxTags,
                 const monotonicClock& clock = std::chrono::steady_clock::now);

  host::task<std::vector<tagMap>> findTags(const host::context& ctx, const requestAuth& auth,
                                           const lumenoClient& lumeno, const influxClient& influx,
                                           std::string text) override;

  // The analytics-server names and the InfluxDB values (both shared with the caches: read only).
  struct labels {
    std::shared_ptr<const labelIndex> lumeno;
    std::shared_ptr<const labelIndex> influx;
  };
  host::task<labels> fetchLabels(const host::context& ctx, const requestAuth& auth,
                                 const lumenoClient& lumeno, const influxClient& influx);

  // The cache loaders; a failure gives an empty list (logged at Warn).
  host::task<labelList> fetchLumenoLabels(const host::context& ctx, const lumenoClient& lumeno,
                                          requestAuth auth);
  host::task<labelList> fetchInfluxLabels(const host::context& ctx, const influxClient& influx,
                                          requestAuth auth);

  const Tag& tag() const { return tag_; }
  const lumenoTagConfig& lumenoTag() const { return lumenoTag_; }
  const std::vector<influxTagConfig>& influxTags() const { return influxTags_; }

 private:
  const Tag tag_;
  const lumenoTagConfig lumenoTag_;
  const std::vector<influxTagConfig> influxTags_;
  std::unique_ptr<perUserCache<labelIndex>> lumenoCache_;
  std::unique_ptr<ttlCache<labelIndex>> influxCache_;
};

std::unique_ptr<simpleResolver> newSimpleResolver(Tag tag, lumenoTagConfig lumenoTag,
                                                  std::vector<influxTagConfig> influxTags);

// The matching rule: the distinct values (exact comparison, first occurrence kept) whose
// lower-cased form contains the lower-cased text, each as the label set {tag: value}, in order.
std::vector<tagMap> filterAndMap(const std::vector<std::string>& values, std::string_view text,
                                 const Tag& tag);

}  // namespace plugin
