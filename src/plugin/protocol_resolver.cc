#include "plugin/protocol_resolver.h"

#include <chrono>
#include <deque>
#include <functional>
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
  std::size_t operator()(const pairView& p) const {
    std::size_t h = std::hash<std::string_view>()(p.transport);
    return h ^ (std::hash<std::string_view>()(p.protocol) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
  }
};
using pairSet = std::unordered_set<pairView, pairViewHash>;

// `s` as the content of a single-quoted InfluxQL string.
std::string quoteInfluxString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string influxProtocolConfig::portQuery() const {
  return "SHOW TAG VALUES FROM " + base::goQuote(measurement) + " WITH KEY = application_port";
}

std::string influxProtocolConfig::transportQuery(std::string_view port) const {
  return "SHOW TAG VALUES FROM " + base::goQuote(measurement) +
         " WITH KEY = ip_protocol_name WHERE application_port = '" + quoteInfluxString(port) +
         "'";
}

protocolResolver::protocolResolver(std::vector<influxProtocolConfig> influxConfigs,
                                   monotonicClock clock)
    : lumenoTcp_{"/api/epg_fr/known_tcp_protocols/", "protocol"},
      lumenoUdp_{"/api/epg_fr/known_udp_protocols/", "protocol"},
      influxConfigs_(std::move(influxConfigs)),
      lumenoCache_(newPerUserCache<protocolPairList>("protocol_lumeno", perUserCapacity, cacheTTL,
                                                     clock)),
      portCache_(newTTLCache<resolvedPortsList>("protocol_ports", cacheTTL, clock)) {}

std::unique_ptr<protocolResolver> newProtocolResolver(
    std::vector<influxProtocolConfig> influxConfigs) {
  return std::make_unique<protocolResolver>(std::move(influxConfigs));
}

std::vector<tagMap> protocolResolver::findTags(const host::request& req,
                                               const lumenoClient& lumeno,
                                               const influxClient& influx,
                                               std::string_view text) {
  const requestAuth auth = extractAuth(req);
  const host::context& ctx = req.ctx;

  protocolPairList influxPairs;
  bool influxDone = false;
  auto fetchInflux = [&] {
    influxPairs = fetchInfluxPairsForText(ctx, influx, text, auth);
    influxDone = true;
  };
  // When this call loads the analytics lists, the InfluxDB side runs while those requests are
  // in flight; otherwise it runs after the cache answered.
  auto cached = lumenoCache_->get(authCacheKey(auth), [&]() -> base::result<protocolPairList> {
    return loadLumenoPairs(ctx, lumeno, auth, fetchInflux);
  });
  if (!influxDone) fetchInflux();

  const std::string needle = base::toLowerUnicode(text);
  std::vector<tagMap> out;
  pairSet seen;
  auto walk = [&](const protocolPairList& pairs) {
    for (const protocolPair& p : pairs) {
      if (!seen.insert(pairView{p.transport, p.protocol}).second) continue;
      if (base::toLowerUnicode(p.protocol).find(needle) == std::string::npos) continue;
      out.push_back(tagMap{{"transport", p.transport}, {"protocol", p.protocol}});
    }
  };
  if (cached.ok()) walk(**cached);
  walk(influxPairs);
  return out;
}

std::shared_ptr<const protocolPairList> protocolResolver::fetchLumenoPairs(
    const host::context& ctx, const lumenoClient& lumeno, const requestAuth& auth) {
  auto got = lumenoCache_->get(authCacheKey(auth), [&]() -> base::result<protocolPairList> {
    return loadLumenoPairs(ctx, lumeno, auth, nullptr);
  });
  if (got.ok()) return *got;
  return std::make_shared<const protocolPairList>();
}

protocolPairList protocolResolver::fetchLumenoPairsUncached(const host::context& ctx,
                                                            const lumenoClient& lumeno,
                                                            const requestAuth& auth) {
  return loadLumenoPairs(ctx, lumeno, auth, nullptr);
}

protocolPairList protocolResolver::loadLumenoPairs(const host::context& ctx,
                                                   const lumenoClient& lumeno,
                                                   const requestAuth& auth,
                                                   const std::function<void()>& meanwhile) {
  struct source {
    const lumenoTagConfig& config;
    const char* transport;
    const char* failure;
    std::chrono::steady_clock::time_point start;
    lumenoListCall call;
  };
  // UDP first, then TCP: the order of the merged list.
  source sources[] = {
      {lumenoUdp_, "UDP", "Lumeno UDP fetch failed", std::chrono::steady_clock::now(), {}},
      {lumenoTcp_, "TCP", "Lumeno TCP fetch failed", std::chrono::steady_clock::now(), {}},
  };
  for (source& s : sources) {
    s.start = std::chrono::steady_clock::now();
    s.call = lumeno.startList(ctx, s.config.path, s.config.field, auth);
  }
  if (meanwhile) meanwhile();

  protocolPairList pairs;
  for (source& s : sources) {
    base::result<std::vector<std::string>> names = s.call.wait();
    host::logger().debug("Lumeno fetchList", {{"path", s.config.path}, {"ms", elapsedMS(s.start)}});
    if (!names.ok()) {
      host::logger().warn(s.failure, {{"path", s.config.path}, {"error", names.err()}});
      continue;
    }
    for (std::string& name : *names) pairs.push_back(protocolPair{s.transport, std::move(name)});
  }
  return pairs;
}

resolvedPortsList protocolResolver::fetchInfluxPorts(const host::context& ctx,
                                                     const influxClient& influx,
                                                     const requestAuth& auth) {
  std::vector<influxQuery> queries;
  std::vector<std::chrono::steady_clock::time_point> starts;
  queries.reserve(influxConfigs_.size());
  for (const influxProtocolConfig& source : influxConfigs_) {
    starts.push_back(std::chrono::steady_clock::now());
    queries.push_back(influx.startQuery(ctx, source.db, source.portQuery(), auth));
  }
  resolvedPortsList out;
  out.reserve(influxConfigs_.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const influxProtocolConfig& source = influxConfigs_[i];
    resolvedPorts& slot = out.emplace_back(resolvedPorts{source, {}});
    base::result<std::vector<std::string>> ports = queries[i].wait();
    host::logger().debug("InfluxDB queryTagValues ports",
                         {{"db", source.db}, {"ms", elapsedMS(starts[i])}});
    if (!ports.ok()) {
      host::logger().warn("InfluxDB port fetch failed", {{"db", source.db}, {"error", ports.err()}});
      continue;
    }
    slot.ports = std::move(ports).value();
  }
  return out;
}

protocolPairList protocolResolver::fetchInfluxPairsForText(const host::context& ctx,
                                                           const influxClient& influx,
                                                           std::string_view text,
                                                           const requestAuth& auth) {
  const std::string needle = base::toLowerUnicode(text);
  auto cached = portCache_->get(
      [&]() -> base::result<resolvedPortsList> { return fetchInfluxPorts(ctx, influx, auth); });
  if (!cached.ok()) return {};
  const resolvedPortsList& sources = **cached;

  // A port that several sources hold is looked up only in the first of them.
  std::vector<dbPort> candidates;
  std::unordered_set<std::string_view> met;
  for (const resolvedPorts& source : sources) {
    for (const std::string& port : source.ports) {
      if (!met.insert(port).second) continue;
      if (base::toLowerUnicode(port).find(needle) == std::string::npos) continue;
      candidates.push_back(dbPort{source.config, port});
    }
  }

  // The look-ups run in a window of at most maxTransportLookups requests, finished in order.
  std::vector<std::vector<std::string>> slots(candidates.size());
  struct inFlight {
    std::size_t index;
    std::chrono::steady_clock::time_point start;
    influxQuery query;
  };
  std::deque<inFlight> window;
  auto finishOldest = [&] {
    inFlight& f = window.front();
    const dbPort& c = candidates[f.index];
    base::result<std::vector<std::string>> transports = f.query.wait();
    host::logger().debug("InfluxDB queryTagValues transport",
                         {{"db", c.config.db}, {"port", c.port}, {"ms", elapsedMS(f.start)}});
    if (!transports.ok()) {
      host::logger().warn("InfluxDB transport fetch failed",
                          {{"db", c.config.db}, {"port", c.port}, {"error", transports.err()}});
    } else {
      slots[f.index] = std::move(transports).value();
    }
    window.pop_front();
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (window.size() >= maxTransportLookups) finishOldest();
    // A cancelled request starts nothing more; what is in flight ends with the cancellation.
    if (ctx.done()) break;
    const dbPort& c = candidates[i];
    window.push_back(inFlight{i, std::chrono::steady_clock::now(),
                              influx.startQuery(ctx, c.config.db,
                                                c.config.transportQuery(c.port), auth)});
  }
  while (!window.empty()) finishOldest();

  protocolPairList pairs;
  pairSet seen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (const std::string& transport : slots[i]) {
      if (!seen.insert(pairView{transport, candidates[i].port}).second) continue;
      pairs.push_back(protocolPair{transport, candidates[i].port});
    }
  }
  return pairs;
}

}  // namespace plugin
