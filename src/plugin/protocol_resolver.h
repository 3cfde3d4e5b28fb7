// The resolver of the "protocol" search: label sets {transport, protocol}.
//
// Two sources, asked side by side:
// - the analytics server's known UDP and TCP protocol lists (cached per user: `perUserCapacity`
// users,
//   30 s),
//   each name paired with "UDP" or "TCP";
// - InfluxDB's application ports per source (cached for all users: 30 s); every port whose text
//   contains the search text is looked up for the IP protocol names seen with it, each giving
//   the pair {transport: name, protocol: port}. Each (source, port) answer is cached for all
//   users for 30 s too, one load per key, so a short text does not send hundreds of statements
//   on every keystroke; a failed look-up is not kept.
// Pairs are merged analytics-first, de-duplicated and kept when the protocol contains the text,
// ignoring letter case.
//
// All upstream requests go out on the shared HTTP client's event loop and no thread waits on
// them; the two sources are asked side by side, each cached on its own when its own call ends.
// The per-port look-ups keep their order in the answer, but at most `maxTransportLookups` are in
// flight at once, in a sliding window (a new one starts as soon as any one ends), so a text that
// selects thousands of ports neither floods InfluxDB nor costs a thread per port.
//
// No error leaves the resolver: failed sources are logged at Warn and contribute nothing. Of the
// per-port look-ups that fail in one search, the first ten are logged each on a line and the
// rest in one count, so a failing InfluxDB with thousands of ports does not flood the log.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text_index.h"
#include "host/context.h"
#include "host/http.h"
#include "host/log.h"
#include "plugin/label_cache.h"
#include "plugin/label_resolver.h"
#include "plugin/resources.h"
#include "plugin/simple_resolver.h"

namespace plugin {

struct protocolPair {
  std::string transport;
  std::string protocol;
  bool operator==(const protocolPair&) const = default;
};

// An InfluxDB source of application ports.
struct influxProtocolConfig {
  std::string db;
  std::string measurement;

  // SHOW TAG VALUES FROM "<measurement>" WITH KEY = application_port
  std::string portQuery() const;
  // SHOW TAG VALUES FROM "<measurement>" WITH KEY = ip_protocol_name WHERE application_port =
  // '<port>', the port escaped as the content of a single-quoted InfluxQL string.
  std::string transportQuery(std::string_view port) const;
};

// The application ports one source holds, each with its lower-cased form (filled with them), and
// whether this source is the first of the list to hold it (a port is looked up only there).
struct resolvedPorts {
  influxProtocolConfig config;
  std::vector<std::string> ports;
  base::textIndex lowered;
  std::vector<bool> first;
};

// The analytics server's pairs as they are searched, built once per cache fill: de-duplicated
// (first occurrence kept), each protocol lower-cased, and the set of their keys. Two pairs share
// a key only when both their texts are equal byte for byte.
struct protocolPairIndex {
  protocolPairIndex() = default;
  explicit protocolPairIndex(std::vector<protocolPair> list);

  std::vector<protocolPair> pairs;
  std::vector<std::string> lowered;
  std::unordered_set<std::string> keys;

  static std::string key(std::string_view transport, std::string_view protocol);
};

// One port to look up, with the source where it was found.
struct dbPort {
  influxProtocolConfig config;
  std::string port;
};

using protocolPairList = std::vector<protocolPair>;
using resolvedPortsList = std::vector<resolvedPorts>;

class protocolResolver final : public labelResolver {
 public:
  // The most per-port look-ups of one request in flight at once.
  static constexpr std::size_t maxTransportLookups = 16;
  // The most (source, port) answers kept.
  static constexpr std::size_t maxCachedTransports = 65536;

  // REQUIRES: both clients are given.
  protocolResolver(std::shared_ptr<const lumenoClient> lumeno,
                   std::shared_ptr<const influxClient> influx,
                   std::vector<influxProtocolConfig> influxConfigs,
                   const monotonicClock& clock = std::chrono::steady_clock::now);

  host::task<std::vector<tagMap>> findTags(const host::context& ctx, const requestAuth& auth,
                                           std::string text) override;

 private:
  // The caller's analytics-server pairs, UDP before TCP (shared with the cache: read only).
  host::task<std::shared_ptr<const protocolPairIndex>> fetchLumenoPairs(const host::context& ctx,
                                                                        requestAuth auth);
  host::task<protocolPairList> fetchLumenoPairsUncached(const host::context& ctx, requestAuth auth);
  // The InfluxDB pairs of the ports whose text contains `text`.
  host::task<protocolPairList> fetchInfluxPairsForText(const host::context& ctx, std::string text,
                                                       requestAuth auth);
  // One entry per source, in configuration order; a failed or empty source has no ports.
  host::task<resolvedPortsList> fetchInfluxPorts(const host::context& ctx, requestAuth auth);
  // The transports seen with one candidate port, into `slot`; on failure `slot` stays empty and
  // the failure is logged at Warn within the search's `failures` budget.
  host::task<void> lookUpTransports(const host::context& ctx, const dbPort& candidate,
                                    const requestAuth& auth, host::elementLogBudget& failures,
                                    std::vector<std::string>* slot);
  // One look-up, uncached: the transports, or the failure.
  host::task<base::result<std::vector<std::string>>> fetchTransports(const host::context& ctx,
                                                                     dbPort candidate,
                                                                     requestAuth auth);

  const std::shared_ptr<const lumenoClient> lumeno_;
  const std::shared_ptr<const influxClient> influx_;
  const lumenoTagConfig lumenoTcp_;
  const lumenoTagConfig lumenoUdp_;
  const std::vector<influxProtocolConfig> influxConfigs_;
  std::unique_ptr<perUserCache<protocolPairIndex>> lumenoCache_;
  std::unique_ptr<ttlCache<resolvedPortsList>> portCache_;
  // (db, measurement, port) -> transports, for all users.
  std::unique_ptr<lruCache<std::vector<std::string>>> transportCache_;
};

std::unique_ptr<protocolResolver> newProtocolResolver(
    std::shared_ptr<const lumenoClient> lumeno, std::shared_ptr<const influxClient> influx,
    std::vector<influxProtocolConfig> influxConfigs);

}  // namespace plugin
