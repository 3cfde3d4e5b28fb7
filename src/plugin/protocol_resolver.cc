/*
 * Answers a protocol search by merging pairs from two cached sources. findTags starts both
 * branches together and merges once both have ended. The analytics branch yields an index shared
 * with its cache; the InfluxDB branch gets the ports of every source, picks those matching the
 * text and looks up their transports through a further cache. Failures become empty contributions
 * on the way, so the merge has no error path. Parallel lists matched by position run through the
 * code, and their order must be kept.
 */
#include "plugin/protocol_resolver.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "host/log.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

namespace {

// A set of pairs by value; the strings are borrowed from lists that outlive the set.
struct pairView {
  std::string_view transport;
  std::string_view protocol;
  bool operator==(const pairView&) const = default;
};
struct pairViewHash {
  // The second hash is mixed with shifted bits of the first, so swapping the two texts normally
  // gives another value. A collision costs only time, as operator== decides equality.
  std::size_t operator()(const pairView& p) const {
    std::size_t h = std::hash<std::string_view>()(p.transport);
    return h ^ (std::hash<std::string_view>()(p.protocol) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
  }
};
using pairSet = std::unordered_set<pairView, pairViewHash>;

// Appends `part` to a key of several texts as its length in decimal, a colon and its bytes, so
// that the texts read back one way only: keys of different tuples always differ, whatever bytes
// the texts hold. The last text of a key needs no length.
void appendKeyPart(std::string& key, std::string_view part) {
  // For example, "TCP" is appended as "3:TCP". A reader takes the digits up to the first colon,
  // then exactly that many bytes, so colons or digits inside the text do no harm.
  key.append(std::to_string(part.size()));
  key += ':';
  key.append(part);
}

// `s` as the content of a single-quoted InfluxQL string.
std::string quoteInfluxString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    // A backslash is escaped as well as the quote; otherwise a text ending in one would escape the
    // closing quote of the statement. The port a'b becomes a\'b.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Keeps pairs and lowered in step: entry i of both describes the same pair, which findTags relies
// on. A duplicate is skipped before either list grows. The key and the lower-cased text must be
// made before p is moved from.
protocolPairIndex::protocolPairIndex(std::vector<protocolPair> list) {
  pairs.reserve(list.size());
  for (protocolPair& p : list) {
    if (!keys.insert(key(p.transport, p.protocol)).second) continue;
    lowered.push_back(base::toLowerUnicode(p.protocol));
    pairs.push_back(std::move(p));
  }
}

// The pair "TCP" and "443" gives "3:TCP443". Letter case is kept, so "tcp" and "TCP" give
// different keys.
std::string protocolPairIndex::key(std::string_view transport, std::string_view protocol) {
  std::string k;
  k.reserve(transport.size() + protocol.size() + 24);  // the length: 20 digits at most
  appendKeyPart(k, transport);
  k.append(protocol);
  return k;
}

std::string influxProtocolConfig::portQuery() const {
  return "SHOW TAG VALUES FROM " + base::goQuote(measurement) + " WITH KEY = application_port";
}

std::string influxProtocolConfig::transportQuery(std::string_view port) const {
  return "SHOW TAG VALUES FROM " + base::goQuote(measurement) +
         " WITH KEY = ip_protocol_name WHERE application_port = '" + quoteInfluxString(port) + "'";
}

protocolResolver::protocolResolver(std::shared_ptr<const lumenoClient> lumeno,
                                   std::shared_ptr<const influxClient> influx,
                                   std::vector<influxProtocolConfig> influxConfigs,
                                   const monotonicClock& clock)
    : lumeno_(std::move(lumeno)),
      influx_(std::move(influx)),
      lumenoTcp_{"/api/epg_fr/known_tcp_protocols/", "protocol"},
      lumenoUdp_{"/api/epg_fr/known_udp_protocols/", "protocol"},
      influxConfigs_(std::move(influxConfigs)),
      lumenoCache_(newPerUserCache<protocolPairIndex>("protocol_lumeno", cacheTTL, clock)),
      portCache_(newTTLCache<resolvedPortsList>("protocol_ports", cacheTTL, clock)),
      transportCache_(newLRUCache<std::vector<std::string>>(
          "protocol_transports", maxCachedTransports, cacheTTL, clock)) {}

std::unique_ptr<protocolResolver> newProtocolResolver(
    std::shared_ptr<const lumenoClient> lumeno, std::shared_ptr<const influxClient> influx,
    std::vector<influxProtocolConfig> influxConfigs) {
  return std::make_unique<protocolResolver>(std::move(lumeno), std::move(influx),
                                            std::move(influxConfigs));
}

// The two tasks write into locals of this coroutine, which stays suspended until both have ended,
// so the pointers remain valid. An empty text gives an empty needle, which is found in every
// string, so nothing is filtered out by it here.
host::task<std::vector<tagMap>> protocolResolver::findTags(const host::context& ctx,
                                                           const requestAuth& auth,
                                                           std::string text) {
  // Both sources side by side; each is cached on its own.
  std::shared_ptr<const protocolPairIndex> lumenoPairs;
  protocolPairList influxPairs;
  std::vector<host::task<void>> sources;
  sources.push_back(storeInto(fetchLumenoPairs(ctx, auth), &lumenoPairs));
  sources.push_back(storeInto(fetchInfluxPairsForText(ctx, text, auth), &influxPairs));
  co_await host::whenAll(std::move(sources));

  // The analytics pairs first (already distinct), then the InfluxDB pairs they do not hold.
  const std::string needle = base::toLowerUnicode(text);
  std::vector<tagMap> out;
  // The match is made on the lower-cased copy, while the answer carries the original spelling from
  // the same index.
  for (std::size_t i = 0; i < lumenoPairs->pairs.size(); ++i) {
    if (lumenoPairs->lowered[i].find(needle) == std::string::npos) continue;
    const protocolPair& p = lumenoPairs->pairs[i];
    out.push_back(tagMap{{"transport", p.transport}, {"protocol", p.protocol}});
  }
  // The set views strings inside influxPairs, so that list must not change while the set is in
  // use.
  pairSet seen;
  for (const protocolPair& p : influxPairs) {
    if (!seen.insert(pairView{p.transport, p.protocol}).second) continue;
    // This comparison is byte for byte: if the analytics server gives TCP with 443 and InfluxDB
    // gives tcp with 443, the keys "3:TCP443" and "3:tcp443" differ and both pairs are returned.
    if (lumenoPairs->keys.count(protocolPairIndex::key(p.transport, p.protocol)) != 0) continue;
    if (base::toLowerUnicode(p.protocol).find(needle) == std::string::npos) continue;
    out.push_back(tagMap{{"transport", p.transport}, {"protocol", p.protocol}});
  }
  co_return out;
}

// A failed cache load yields an empty index rather than a null pointer, because findTags
// dereferences the result unchecked. The loader holds its own copy of auth and uses the context
// the cache passes it, not the caller's.
host::task<std::shared_ptr<const protocolPairIndex>> protocolResolver::fetchLumenoPairs(
    const host::context& ctx, requestAuth auth) {
  auto loader = [this, auth](const host::context& loadCtx) {
    return loadedAs<protocolPairIndex>(fetchLumenoPairsUncached(loadCtx, auth));
  };
  std::string key = authCacheKey(auth);
  auto got = co_await lumenoCache_->get(ctx, std::move(key), std::move(loader));
  if (got.ok()) co_return *got;
  co_return std::make_shared<const protocolPairIndex>();
}

host::task<protocolPairList> protocolResolver::fetchLumenoPairsUncached(const host::context& ctx,
                                                                        requestAuth auth) {
  // The config is only referenced, which is enough because the resolver's own members back it for
  // the length of the call.
  struct source {
    const lumenoTagConfig& config;
    const char* transport;
    const char* failure;
  };
  // UDP first, then TCP: the order of the merged list.
  const source sources[] = {
      {lumenoUdp_, "UDP", "Lumeno UDP fetch failed"},
      {lumenoTcp_, "TCP", "Lumeno TCP fetch failed"},
  };
  // Each call writes its duration through a pointer into this array, so the array must outlive the
  // calls; they are all awaited below.
  std::chrono::steady_clock::duration took[2] = {};
  std::vector<host::task<base::result<std::vector<std::string>>>> calls;
  for (std::size_t i = 0; i < 2; ++i) {
    calls.push_back(
        lumeno_->fetchList(ctx, sources[i].config.path, sources[i].config.field, auth, &took[i]));
  }
  std::vector<base::result<std::vector<std::string>>> lists =
      co_await host::whenAll(std::move(calls));

  // If UDP lists dns and TCP lists http and dns, the result is UDP dns, TCP http, TCP dns. A
  // failed list is skipped and the other still counts. Duplicates stay in; protocolPairIndex
  // removes them.
  protocolPairList pairs;
  for (std::size_t i = 0; i < 2; ++i) {
    const source& s = sources[i];
    host::logger().debug("Lumeno fetchList", {{"path", s.config.path}, {"ms", wholeMS(took[i])}});
    if (!lists[i].ok()) {
      host::logger().warn(s.failure, {{"path", s.config.path}, {"error", lists[i].err()}});
      continue;
    }
    for (std::string& name : *lists[i]) pairs.push_back(protocolPair{s.transport, std::move(name)});
  }
  co_return pairs;
}

// Sends one statement per source and matches the results to the sources by position.
host::task<resolvedPortsList> protocolResolver::fetchInfluxPorts(const host::context& ctx,
                                                                 requestAuth auth) {
  std::vector<influxClient::statement> statements;
  statements.reserve(influxConfigs_.size());
  for (const influxProtocolConfig& source : influxConfigs_) {
    statements.push_back({source.db, source.portQuery()});
  }
  std::vector<influxClient::tagValues> results =
      co_await influx_->queryEach(ctx, statements, auth, "InfluxDB queryTagValues ports");
  resolvedPortsList out;
  out.reserve(influxConfigs_.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const influxProtocolConfig& source = influxConfigs_[i];
    // The entry is added before the result is checked, so a failed source keeps its place with no
    // ports. The reserve above keeps slot valid.
    resolvedPorts& slot = out.emplace_back(resolvedPorts{source, {}});
    if (!results[i].ok()) {
      host::logger().warn("InfluxDB port fetch failed",
                          {{"db", source.db}, {"error", results[i].err()}});
      continue;
    }
    slot.ports = std::move(results[i]).value();
    // Added in the order of ports, so that an index reported by the text index also selects the
    // right entry of ports and first.
    for (const std::string& port : slot.ports) slot.lowered.add(base::toLowerUnicode(port));
  }
  // A separate pass, run once the port strings have reached their final place, because the set
  // only views them. If the first source holds 443 and 80 and the second 443 and 53, the flags are
  // true, true and false, true.
  std::unordered_set<std::string_view> met;
  for (resolvedPorts& source : out) {
    source.first.reserve(source.ports.size());
    for (const std::string& port : source.ports) source.first.push_back(met.insert(port).second);
  }
  co_return out;
}

host::task<void> protocolResolver::lookUpTransports(const host::context& ctx,
                                                    const dbPort& candidate,
                                                    const requestAuth& auth,
                                                    host::elementLogBudget& failures,
                                                    std::vector<std::string>* slot) {
  // A cancelled request starts nothing more; what is in flight ends with the cancellation.
  if (ctx.done()) co_return;
  // Database "a", measurement "b" and port "443" give "1:a1:b443". Without the lengths, "ab" with
  // "c" and "a" with "bc" would share an entry and return each other's transports.
  std::string key;
  appendKeyPart(key, candidate.config.db);
  appendKeyPart(key, candidate.config.measurement);
  key.append(candidate.port);
  // The loader copies candidate and auth, which are references into the search's own data, so that
  // it does not depend on the search still running.
  auto loader = [this, candidate, auth](const host::context& loadCtx) {
    return fetchTransports(loadCtx, candidate, auth);
  };
  auto got = co_await transportCache_->get(ctx, std::move(key), std::move(loader));
  // The transports are copied into the slot, as the cached list is shared with other searches.
  if (got.ok()) {
    *slot = **got;
  } else if (failures.take()) {
    host::logger().warn(
        "InfluxDB transport fetch failed",
        {{"db", candidate.config.db}, {"port", candidate.port}, {"error", got.err()}});
  }
}

// Takes candidate and auth by value, so the coroutine frame keeps them alive across the wait. The
// duration is logged for failed look-ups too; the error itself is left to lookUpTransports, which
// has the log budget.
host::task<base::result<std::vector<std::string>>> protocolResolver::fetchTransports(
    const host::context& ctx, dbPort candidate, requestAuth auth) {
  std::chrono::steady_clock::duration took{};
  std::string query = candidate.config.transportQuery(candidate.port);
  base::result<std::vector<std::string>> transports =
      co_await influx_->queryTagValues(ctx, candidate.config.db, std::move(query), auth, &took);
  host::logger().debug(
      "InfluxDB queryTagValues transport",
      {{"db", candidate.config.db}, {"port", candidate.port}, {"ms", wholeMS(took)}});
  co_return transports;
}

host::task<protocolPairList> protocolResolver::fetchInfluxPairsForText(const host::context& ctx,
                                                                       std::string text,
                                                                       requestAuth auth) {
  const std::string needle = base::toLowerUnicode(text);
  auto loader = [this, auth](const host::context& loadCtx) {
    return loadedAs<resolvedPortsList>(fetchInfluxPorts(loadCtx, auth));
  };
  auto cached = co_await portCache_->get(ctx, std::move(loader));
  if (!cached.ok()) co_return protocolPairList{};
  // Only a reference into the cache's value; cached holds the shared pointer and must live as long
  // as sources is used.
  const resolvedPortsList& sources = **cached;

  // A port that several sources hold is looked up only in the first of them.
  std::vector<dbPort> candidates;
  for (const resolvedPorts& source : sources) {
    source.lowered.forEachContaining(needle, [&](std::size_t i) {
      if (source.first[i]) candidates.push_back(dbPort{source.config, source.ports[i]});
    });
  }

  // At most maxTransportLookups in flight; each result lands in its candidate's slot.
  // A failed look-up is logged by each search it fails, within one budget per search.
  std::vector<std::vector<std::string>> slots(candidates.size());
  host::elementLogBudget failures;
  // Capturing locals by reference works because the windowed run is awaited before any of them
  // goes out of scope.
  auto lookUp = [this, &ctx, &candidates, &auth, &failures, &slots](std::size_t i) {
    return lookUpTransports(ctx, candidates[i], auth, failures, &slots[i]);
  };
  co_await host::forEachWindowed(candidates.size(), maxTransportLookups, std::move(lookUp));
  // Read only after every look-up has ended, when the count is final.
  if (failures.skipped() > 0) {
    host::logger().warn("InfluxDB transport fetch failed for more ports",
                        {{"skipped", failures.skipped()}});
  }

  // Walking the slots in candidate order makes the answer independent of which look-up finished
  // first. Transports TCP and UDP for port 443 give two pairs; a slot left empty by a failure or a
  // cancellation gives none.
  protocolPairList pairs;
  pairSet seen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (const std::string& transport : slots[i]) {
      if (!seen.insert(pairView{transport, candidates[i].port}).second) continue;
      pairs.push_back(protocolPair{transport, candidates[i].port});
    }
  }
  co_return pairs;
}

}  // namespace plugin
