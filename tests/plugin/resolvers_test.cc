/*
 * Checks how a search text becomes a list of tag sets, from the pure helpers up to the registry. A
 * lookup goes to the resolver for its type, which reads lists from the analytics server and
 * InfluxDB, filters them by the text and merges them, analytics values first. Many tests count
 * requests at the servers, because caching shows there and not in the results. A lookup blocks
 * until answered, so a count read after it is complete. The last fixture uses a real InfluxDB and
 * skips its tests where that is not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "absl/synchronization/mutex.h"
#include "fakes/analytics.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"
#include "plugin/analytics_labels.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/protocol_resolver.h"
#include "plugin/simple_resolver.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using labelSets = std::vector<tagMap>;

tagMap one(const Tag& tag, const std::string& value) { return tagMap{{tag, value}}; }
// A protocol result carries two tags, unlike the single tag of the simple resolvers, and both take
// part in comparisons.
tagMap pair(const std::string& transport, const std::string& protocol) {
  return tagMap{{"transport", transport}, {"protocol", protocol}};
}

// A resource request of `login` (none when empty), bound to `ctx`.
host::request requestAs(const std::string& login, host::context ctx = host::context()) {
  auto pc = std::make_shared<host::pluginContext>();
  // With an empty login the user stays unset, which is different from a user whose name is empty.
  if (!login.empty()) pc->user = host::user{login, "Name " + login, "", "Viewer"};
  host::request r;
  r.method = "POST";
  r.path = "/v2/open-search";
  r.ctx = ctx.withPlugin(pc);
  return r;
}

// A lookup from a plain thread, waiting for the answer.
std::vector<tagMap> lookupNow(analyticsLabelResolver& labels, const host::request& req,
                              std::string type, std::string text) {
  // The identity is taken from the request and handed over beside the context, so a cancelled
  // context and a login can be tested independently.
  return host::syncWait(labels.lookup(req.ctx, extractAuth(req), std::move(type), std::move(text)));
}

std::shared_ptr<host::httpClient> http() {
  auto c = newHTTPClient(devConfig{});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// The accent row needs Unicode case mapping: the capital letter in the value matches the small one
// in the text, while plain "etage" does not match. In the row with spaces neither side is trimmed,
// so " web" finds one value of three.
TEST(filterAndMap, MatchesContainedTextIgnoringCase) {
  struct {
    const char* name;
    std::vector<std::string> values;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"upper-case text", {"web-frontend", "MyWebApp", "db"}, "WEB", {"web-frontend", "MyWebApp"}},
      {"values differing in case are both kept", {"Web", "web"}, "web", {"Web", "web"}},
      {"exact duplicates kept once, first position",
       {"b-web", "a-web", "b-web"},
       "web",
       {"b-web", "a-web"}},
      {"spaces are part of the text", {"web", " web", "web "}, " web", {" web"}},
      {"non-ASCII case mapping", {"\xC3\x89TAGE-2", "etage"}, "\xC3\xA9tage", {"\xC3\x89TAGE-2"}},
      {"no match", {"db"}, "web", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors are compared element by element, so the order of the values is checked too.
    labelSets want;
    for (const auto& v : c.want) want.push_back(one("service", v));
    EXPECT_EQ(filterAndMap(c.values, c.text, "service"), want);
  }
}

TEST(influxProtocolConfig, StatementsQuoteNamesAndPorts) {
  influxProtocolConfig tcp{"tcp", "tcp_timeslice_summary_application_port"};
  EXPECT_EQ(
      tcp.portQuery(),
      R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_application_port" WITH KEY = application_port)");
  EXPECT_EQ(
      tcp.transportQuery("443"),
      R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_application_port" WITH KEY = ip_protocol_name WHERE application_port = '443')");
  // Inside the single-quoted literal a quote and a backslash each gain a backslash: a'b\c becomes
  // a\'b\\c. Unescaped, the quote would end the literal early and the rest would be read as part
  // of the statement.
  EXPECT_EQ(
      tcp.transportQuery(R"(a'b\c)"),
      R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_application_port" WITH KEY = ip_protocol_name WHERE application_port = 'a\'b\\c')");
  // A measurement name stands in double quotes, so here the double quote is escaped: m"e\s becomes
  // m\"e\\s.
  influxProtocolConfig odd{"x", R"(m"e\s)"};
  EXPECT_EQ(odd.portQuery(), R"(SHOW TAG VALUES FROM "m\"e\\s" WITH KEY = application_port)");
}

TEST(protocolPairIndex, PairsAreEqualOnlyWhenBothTextsAre) {
  // Joining the two texts with this byte alone would not do: the second row's pairs would both
  // become UDP, separator, a, separator, b. Plain joining fails in the third row as well, where
  // both sides give 3:ab.
  const std::string us = "\x1f";
  struct {
    const char* name;
    protocolPair a, b;
    bool same;
  } cases[] = {
      {"equal texts", {"UDP", "dns"}, {"UDP", "dns"}, true},
      {"the separator moved across", {"UDP", "a" + us + "b"}, {"UDP" + us + "a", "b"}, false},
      {"a length-like prefix moved across", {"3:a", "b"}, {"3", ":ab"}, false},
      {"an empty side", {"", "UDP"}, {"UDP", ""}, false},
      {"letter case differs", {"UDP", "DNS"}, {"UDP", "dns"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocolPairIndex::key(c.a.transport, c.a.protocol) ==
                  protocolPairIndex::key(c.b.transport, c.b.protocol),
              c.same);
    // The index must agree with key(): equal pairs collapse into one entry, others stay two.
    protocolPairIndex index({c.a, c.b});
    EXPECT_EQ(index.pairs.size(), c.same ? 1u : 2u);
  }
}

// An HTTP client that counts the requests started and not yet finished.
class countingHTTPClient final : public host::httpClient {
 public:
  explicit countingHTTPClient(std::shared_ptr<host::httpClient> inner) : inner_(std::move(inner)) {}

  // Counts a request as open before handing it on, so one that is answered at once is still seen.
  // The callback holds a bare pointer to this object, which therefore has to outlive its open
  // requests.
  void startWithCallback(const host::context& ctx, const host::outboundRequest& req,
                         std::function<void(base::result<host::httpResponse>)> done) override {
    {
      absl::MutexLock l(&mu_);
      // Raises the open count and the high-water mark under one lock, so no other thread can
      // change the count in between.
      peak_ = std::max(peak_, ++open_);
    }
    inner_->startWithCallback(ctx, req,
                              [this, done = std::move(done)](base::result<host::httpResponse> r) {
                                {
                                  absl::MutexLock l(&mu_);
                                  // Lowered before done runs, because done may start the next
                                  // request at once; otherwise the finished request and its
                                  // successor would both count and the peak would come out too
                                  // high.
                                  --open_;
                                }
                                // Called with the lock released: done may lead back into
                                // startWithCallback, and absl::Mutex cannot be taken twice by one
                                // thread.
                                done(std::move(r));
                              });
  }
  int peak() const {
    absl::MutexLock l(&mu_);
    return peak_;
  }

 private:
  std::shared_ptr<host::httpClient> inner_;
  // Mutable so that the const peak() can lock it.
  mutable absl::Mutex mu_;
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  int peak_ ABSL_GUARDED_BY(mu_) = 0;
};

// The analytics server (a canned-answer fake) and InfluxDB (a scripted stub) behind the real
// clients and the registry.
class resolversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(analytics.start());
    ASSERT_FALSE(influx.start());
    // The base addresses are read after both servers have started.
    lumeno = std::make_shared<lumenoClient>(devConfig{}, http(), analytics.baseURL());
    counting = std::make_shared<countingHTTPClient>(http());
    influxC = std::make_shared<influxClient>(devConfig{}, counting, influx.baseURL());
    // A new registry per test means that its caches start empty, which the request counts rely on.
    registry = newAnalyticsLabelResolver(lumeno, influxC);
  }

  // The stub's answer to (db, q); default: a result without series.
  void answer(std::function<fakes::influxAnswer(const std::string&, const std::string&)> fn) {
    absl::MutexLock l(&mu);
    route = std::move(fn);
  }
  fakes::influxAnswer dispatch(const std::string& db, const std::string& q) {
    std::function<fakes::influxAnswer(const std::string&, const std::string&)> fn;
    {
      absl::MutexLock l(&mu);
      // Copied under the lock and called without it. If the lock were held during the call, one
      // waiting answer would block the dispatch of all other statements and also answer().
      fn = route;
    }
    if (fn) return fn(db, q);  // unlocked: an answer may wait
    return {200, fakes::tagValuesAnswer("k", {})};
  }
  // Statements received for `db`.
  std::vector<std::string> statementsFor(const std::string& db) const {
    // Keeps the stub's order; tests read the newest statement with back() and others by position.
    std::vector<std::string> out;
    for (const auto& [d, q] : influx.statements()) {
      if (d == db) out.push_back(q);
    }
    return out;
  }

  // Declared before the stub because members are destroyed in reverse order: the stub's handler
  // uses mu and route, so both must outlive it.
  absl::Mutex mu;
  std::function<fakes::influxAnswer(const std::string&, const std::string&)> route
      ABSL_GUARDED_BY(mu);
  fakes::upstream analytics;
  // The handler looks up route for each statement, so a test may call answer() after the stub has
  // started.
  fakes::influxStub influx{
      [this](const std::string& db, const std::string& q) { return dispatch(db, q); }};
  std::shared_ptr<lumenoClient> lumeno;
  std::shared_ptr<countingHTTPClient> counting;
  std::shared_ptr<influxClient> influxC;
  std::unique_ptr<analyticsLabelResolver> registry;
};

TEST_F(resolversTest, NothingToResolveMakesNoCalls) {
  EXPECT_THAT(lookupNow(*registry, requestAs("alice"), "service", ""), IsEmpty());
  EXPECT_THAT(lookupNow(*registry, requestAs("alice"), "protocol", ""), IsEmpty());
  // A type without a resolver gives an empty list, not an error, and neither server is asked.
  for (const char* type : {"title", "ip", "unknown", ""}) {
    EXPECT_THAT(lookupNow(*registry, requestAs("alice"), type, "web"), IsEmpty()) << type;
  }
  EXPECT_THAT(analytics.requests(), IsEmpty());
  EXPECT_EQ(influx.count(), 0u);
}

TEST_F(resolversTest, SimpleResolversSendTheirStatementsAndMergeAnalyticsFirst) {
  struct {
    std::string type;
    std::string path;
    std::string field;
    // These are the full statements, one per database. Service and location keep values whose
    // exclude tag reads "false" or "False"; monitoring_point has no such condition.
    std::string flows;
    std::string tcp;
  } rows[] = {
      {"service", "/api/epg_fr/labels/services/", "name",
       R"(SHOW TAG VALUES FROM "flows_summary_ip" WITH KEY = "custom_application" WHERE custom_application_exclude =~ /^[fF]alse$/)",
       R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_server_ip", "tcp_timeslice_summary_client_ip" WITH KEY = "custom_application" WHERE custom_application_exclude =~ /^[fF]alse$/)"},
      {"location", "/api/epg_fr/labels/locations/", "name",
       R"(SHOW TAG VALUES FROM "flows_summary_ip" WITH KEY = "hosts_group" WHERE hosts_group_exclude =~ /^[fF]alse$/)",
       R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_server_ip", "tcp_timeslice_summary_client_ip" WITH KEY = "hosts_group" WHERE hosts_group_exclude =~ /^[fF]alse$/)"},
      {"monitoring_point", "/api/epg_fr/monitoring_points/", "monitoring_point",
       R"(SHOW TAG VALUES FROM "flows_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))",
       R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point"))"},
  };
  answer([](const std::string& db, const std::string&) {
    // The inner braces hold the values of one series. The column name "k" differs from the tag
    // asked for and the values still arrive, so the result does not depend on it.
    if (db == "flows")
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"X-flows", "shared-x"}})};
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"x-tcp", "X-flows"}})};
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    analytics.respond(row.path, 200, fakes::lumenoList(row.field, {"shared-x", "a-X", "other"}));
    const size_t before = influx.count();
    auto got = lookupNow(*registry, requestAs("alice"), row.type, "x");
    // "other" has no x and drops out. "shared-x" keeps its place from the analytics list although
    // flows repeats it, and "X-flows" keeps its place from flows although tcp repeats it.
    EXPECT_EQ(got, (labelSets{one(row.type, "shared-x"), one(row.type, "a-X"),
                              one(row.type, "X-flows"), one(row.type, "x-tcp")}));
    EXPECT_EQ(analytics.count(row.path), 1u);
    // One statement per database. This check is fatal, so back() below is not called on an empty
    // list if nothing was sent.
    ASSERT_EQ(influx.count(), before + 2);
    EXPECT_EQ(statementsFor("flows").back(), row.flows);
    EXPECT_EQ(statementsFor("tcp").back(), row.tcp);
  }
}

TEST_F(resolversTest, ASimpleResolverAsksOnlyTheSourcesItWasBuiltWith) {
  const std::string path = "/api/epg_fr/labels/kinds/";
  analytics.respond(path, 200, fakes::lumenoList("name", {"web-a"}));
  answer([](const std::string&, const std::string&) {
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"web-b"}})};
  });
  struct {
    const char* name;
    bool analyticsList;
    bool influxStatements;
    labelSets want;
  } cases[] = {
      {"InfluxDB alone", false, true, {one("kind", "web-b")}},
      {"the analytics server alone", true, false, {one("kind", "web-a")}},
      {"both", true, true, {one("kind", "web-a"), one("kind", "web-b")}},
      {"neither", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional left empty means that the resolver has no such source; with both empty it still
    // works and returns nothing.
    std::optional<lumenoTagSource> fromAnalytics;
    if (c.analyticsList) fromAnalytics = lumenoTagSource{lumeno, {path, "name"}};
    std::optional<influxTagSource> fromInflux;
    if (c.influxStatements) fromInflux = influxTagSource{influxC, {{"flows", "SHOW TAG VALUES"}}};
    // The resolver is new in each case while the clients are shared. Its caches start empty, so
    // the counts below rise by exactly one for each source given.
    simpleResolver kind("kind", fromAnalytics, fromInflux);
    const size_t analyticsBefore = analytics.count(path);
    const size_t influxBefore = influx.count();
    const host::request req = requestAs("alice");
    EXPECT_EQ(host::syncWait(kind.findTags(req.ctx, extractAuth(req), "WEB")), c.want);
    EXPECT_EQ(analytics.count(path), analyticsBefore + (c.analyticsList ? 1 : 0));
    EXPECT_EQ(influx.count(), influxBefore + (c.influxStatements ? 1 : 0));
  }
}

TEST_F(resolversTest, CachesAnalyticsPerUserAndInfluxForAll) {
  const std::string path = "/api/epg_fr/labels/services/";
  analytics.respond(path, 200, fakes::lumenoList("name", {"web"}));
  answer([](const std::string&, const std::string&) {
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"web-db"}})};
  });
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "service", "web"),
            (labelSets{one("service", "web"), one("service", "web-db")}));
  // "WE" is a different text from "web", yet InfluxDB is not asked again: whole lists are cached
  // and the text is matched afterwards.
  EXPECT_EQ(lookupNow(*registry, requestAs("bob"), "service", "WE").size(), 2u);
  EXPECT_EQ(analytics.count(path), 2u);  // once per user
  EXPECT_EQ(influx.count(), 2u);         // one load (two statements) for both
  lookupNow(*registry, requestAs("alice"), "service", "w");
  lookupNow(*registry, requestAs(""), "service", "w");  // no login
  lookupNow(*registry, requestAs(""), "service", "w");  // no login again
  // Alice and bob account for two fetches. The two requests without a login add one more between
  // them, so they share a cache entry.
  EXPECT_EQ(analytics.count(path), 3u);
  EXPECT_EQ(influx.count(), 2u);
  // Other types keep caches of their own.
  lookupNow(*registry, requestAs("alice"), "location", "w");
  // Two more statements, one per database, for the location resolver's own load.
  EXPECT_EQ(influx.count(), 4u);

  // Ten more users push alice out of the service resolver's analytics cache.
  for (int i = 0; i < 10; ++i)
    lookupNow(*registry, requestAs("u" + std::to_string(i)), "service", "w");
  // Taken after the ten others were served, so the rise by one below is alice's list being fetched
  // again.
  const size_t before = analytics.count(path);
  lookupNow(*registry, requestAs("alice"), "service", "w");
  EXPECT_EQ(analytics.count(path), before + 1);
}

TEST_F(resolversTest, FailedSourcesContributeNothingAndAreCached) {
  const std::string path = "/api/epg_fr/labels/services/";
  analytics.respond(path, 500, "boom");
  answer([](const std::string& db, const std::string&) {
    if (db == "tcp") return fakes::influxAnswer{503, "down"};
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"web-db"}})};
  });
  fakes::logCapture logs;
  // The analytics list and the tcp statement fail, so the flows value is all that is left; the
  // lookup itself does not fail.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "service", "web"),
            (labelSets{one("service", "web-db")}));
  auto lumenoWarn = logs.withMessage("Lumeno label fetch failed");
  ASSERT_EQ(lumenoWarn.size(), 1u);
  EXPECT_THAT(
      lumenoWarn[0],
      ::testing::HasSubstr(
          R"("path":"/api/epg_fr/labels/services/","error":"Lumeno API returned status 500")"));
  auto influxWarn = logs.withMessage("InfluxDB label fetch failed");
  ASSERT_EQ(influxWarn.size(), 1u);
  EXPECT_THAT(influxWarn[0],
              ::testing::HasSubstr(R"("db":"tcp","error":"InfluxDB returned status 503")"));
  EXPECT_EQ(logs.count("Lumeno fetchList"), 1u);
  // The statement that failed is logged as well, hence two lines for two databases.
  EXPECT_EQ(logs.count("InfluxDB queryTagValues"), 2u);

  // The partial lists are served for their time-to-live without asking again.
  analytics.respond(path, 200, fakes::lumenoList("name", {"web"}));
  // The analytics server would now answer with "web", but the failed fetch was cached as an empty
  // list. A source that recovers therefore shows up only once the entry expires.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "service", "web"),
            (labelSets{one("service", "web-db")}));
  EXPECT_EQ(analytics.count(path), 1u);
  EXPECT_EQ(influx.count(), 2u);
}

TEST_F(resolversTest, ProtocolPairsFromBothSources) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200,
                    fakes::lumenoList("protocol", {"DNS", "MDNS", "DNS", "QUIC", "dns"}));
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200,
                    fakes::lumenoList("protocol", {"DNS", "HTTPS"}));
  answer([](const std::string& db, const std::string& q) {
    // Tells the two kinds of statement apart: a transport statement also mentions
    // application_port, but in its WHERE part and not right after WITH KEY.
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      if (db == "flows")
        return fakes::influxAnswer{
            200, fakes::tagValuesAnswer("application_port", {{"443", "dns", "8443", "53"}})};
      return fakes::influxAnswer{
          200, fakes::tagValuesAnswer("application_port", {{"dns", "22", "443"}})};
    }
    // The quotes are part of the search text; without them the statement for 8443 would match too.
    if (q.find("'443'") != std::string::npos) {
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp", "udp"}})};
    }
    if (q.find("'dns'") != std::string::npos) {
      // "UDP" here equals the analytics pair exactly; "udp" does not.
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"UDP", "udp"}})};
    }
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}})};
  });
  fakes::logCapture logs;
  // From the UDP list the second "DNS" is dropped as a repeat, while "dns" stays because case
  // counts for equality. The port "dns" then yields UDP/dns, already present, and udp/dns, which
  // is new. QUIC and HTTPS do not contain the text.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "dns"),
            (labelSets{pair("UDP", "DNS"), pair("UDP", "MDNS"), pair("UDP", "dns"),
                       pair("TCP", "DNS"), pair("udp", "dns")}));
  // The transport is not matched; the ports that contain "44" are looked up in flows order.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "44"),
            (labelSets{pair("tcp", "443"), pair("udp", "443"), pair("tcp", "8443")}));
  // Neither a protocol name nor a port contains "udp"; the transport, though part of the results,
  // is not searched.
  EXPECT_THAT(lookupNow(*registry, requestAs("alice"), "protocol", "udp"), IsEmpty());

  // Ports held by both sources are looked up in the first only; the port lists are cached.
  std::vector<std::string> tcpStatements = statementsFor("tcp");
  // The tcp database also holds "dns" and "443", but flows has them first, so tcp receives its
  // port list statement and no transport look-up.
  EXPECT_THAT(
      tcpStatements,
      ElementsAre(
          R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_application_port" WITH KEY = application_port)"));
  std::vector<std::string> flows = statementsFor("flows");
  // The order of the last two is left open, since look-ups of one search may overlap; that is why
  // just the first two are compared below.
  ASSERT_EQ(flows.size(), 1u + 1u + 2u);  // ports, then "dns", then "443" and "8443"
  EXPECT_EQ(flows[0],
            R"(SHOW TAG VALUES FROM "flows_summary_application_port" WITH KEY = application_port)");
  EXPECT_EQ(
      flows[1],
      R"(SHOW TAG VALUES FROM "flows_summary_application_port" WITH KEY = ip_protocol_name WHERE application_port = 'dns')");
  EXPECT_EQ(analytics.count("/api/epg_fr/known_udp_protocols/"), 1u);
  EXPECT_EQ(analytics.count("/api/epg_fr/known_tcp_protocols/"), 1u);
  EXPECT_EQ(logs.count("InfluxDB queryTagValues ports"), 2u);
  // One line per look-up over all searches: dns, 443 and 8443.
  EXPECT_EQ(logs.count("InfluxDB queryTagValues transport"), 3u);
  auto transportLog = logs.withMessage("InfluxDB queryTagValues transport");
  EXPECT_THAT(transportLog[0], ::testing::HasSubstr(R"("db":"flows","port":"dns","ms":)"));
}

TEST_F(resolversTest, ASecondCallDoesNotWaitOnTheFirstCallsLookUps) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
  absl::Notification gate;
  answer([&gate](const std::string& db, const std::string& q) {
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      if (db == "tcp") return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {})};
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {{"80", "53"}})};
    }
    // Holds up port 80 alone. The time limit lets a broken run end with a failure instead of
    // hanging for good.
    if (q.find("'80'") != std::string::npos) gate.WaitForNotificationWithTimeout(absl::Seconds(20));
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}})};
  });
  // Atomic because the main thread reads it while the other thread may write it; first needs no
  // such care, as it is read after the join.
  std::atomic<bool> firstDone{false};
  labelSets first;
  std::thread slow([&] {
    first = lookupNow(*registry, requestAs("alice"), "protocol", "80");
    firstDone = true;
  });
  // The first call's look-up of port 80 is out and hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The second flows statement is the one for port 80, so by then the port lists are loaded. The
  // deadline is shorter than the gate's 20 seconds, so this loop gives up first.
  while (statementsFor("flows").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The same user again: the caches it needs are filled, and it waits on nothing of the first.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "53"),
            (labelSets{pair("tcp", "53")}));
  // If this were true, the second lookup might merely have come after the first. The checks before
  // the join are non-fatal on purpose of need: returning early would destroy a joinable
  // std::thread, which ends the program.
  EXPECT_FALSE(firstDone.load());
  // Must come before the join, or the join would wait until the gate's time limit runs out.
  gate.Notify();
  slow.join();
  EXPECT_EQ(first, (labelSets{pair("tcp", "80")}));
}

TEST_F(resolversTest, TransportLookUpsAreCachedForAllUsers) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
  answer([](const std::string& db, const std::string& q) {
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      if (db == "tcp") return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {})};
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {{"80", "8080"}})};
    }
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}})};
  });
  // Both ports contain "8" and both contain "80", so one expected list serves all three searches.
  const labelSets want{pair("tcp", "80"), pair("tcp", "8080")};
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "8"), want);
  const size_t afterFirst = influx.count();
  EXPECT_EQ(afterFirst, 2u + 2u);  // two port lists, two look-ups
  // Another keystroke, another user: every answer is at hand, no statement goes out.
  EXPECT_EQ(lookupNow(*registry, requestAs("bob"), "protocol", "80"), want);
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "8"), want);
  // Bob's analytics lists are his own and may be fetched anew; it is the InfluxDB count that must
  // stand still.
  EXPECT_EQ(influx.count(), afterFirst);
}

TEST_F(resolversTest, ProtocolSourceFailures) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 502, "");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200,
                    fakes::lumenoList("protocol", {"HTTP"}));
  // Atomic because the test changes it while the stub's threads may read it.
  std::atomic<bool> failPort{true};
  answer([&failPort](const std::string& db, const std::string& q) {
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      if (db == "tcp") return fakes::influxAnswer{500, ""};
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {{"80", "8080"}})};
    }
    if (q.find("'80'") != std::string::npos && failPort) return fakes::influxAnswer{500, ""};
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}})};
  });
  fakes::logCapture logs;
  // Three failures at once: the UDP list, the tcp port list and the look-up of port 80. What
  // remains is port 8080 from flows.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "80"),
            (labelSets{pair("tcp", "8080")}));
  EXPECT_EQ(logs.count("Lumeno UDP fetch failed"), 1u);
  EXPECT_EQ(logs.count("InfluxDB port fetch failed"), 1u);
  auto failed = logs.withMessage("InfluxDB transport fetch failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr(
                             R"("db":"flows","port":"80","error":"InfluxDB returned status 500")"));
  // The match comes from the TCP list, which is unharmed by the failed UDP list. No port contains
  // "http", so no look-up is needed.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "http"),
            (labelSets{pair("TCP", "HTTP")}));

  // The failed port is asked again on the next search; the cached lists are not.
  failPort = false;
  // Failed lists and failed look-ups are treated differently: a list is cached as empty, while a
  // port's failure is not kept, so port 80 turns up as soon as InfluxDB answers.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "80"),
            (labelSets{pair("tcp", "80"), pair("tcp", "8080")}));
  EXPECT_EQ(analytics.count("/api/epg_fr/known_udp_protocols/"), 1u);
  // The tcp port list failed in the first search and was still not asked for again.
  EXPECT_EQ(statementsFor("tcp").size(), 1u);
}

TEST_F(resolversTest, ManyFailedTransportLookupsLogTenAndACount) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
  std::vector<std::string> ports;
  // Ports 9000 to 9049 all contain "90", so one search makes fifty look-ups.
  for (int i = 0; i < 50; ++i) ports.push_back(std::to_string(9000 + i));
  answer([&ports](const std::string& db, const std::string& q) {
    if (q.find("WITH KEY = application_port") == std::string::npos) {
      return fakes::influxAnswer{500, ""};
    }
    if (db == "tcp") return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {})};
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {ports})};
  });
  // The second round fails in the same way because failed look-ups are not cached; all fifty ports
  // are asked again.
  for (int search = 0; search < 2; ++search) {  // each search has a budget of its own
    SCOPED_TRACE(search);
    fakes::logCapture logs;
    EXPECT_THAT(lookupNow(*registry, requestAs("alice"), "protocol", "90"), IsEmpty());
    // The summary line begins with the same words but is not counted here, so count() goes by the
    // whole message. Ten single lines and 40 skipped make up the fifty.
    EXPECT_EQ(logs.count("InfluxDB transport fetch failed"), 10u);
    auto counted = logs.withMessage("InfluxDB transport fetch failed for more ports");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_THAT(counted[0], ::testing::HasSubstr(R"("@level":"warn")"));
    EXPECT_THAT(counted[0], ::testing::HasSubstr(R"("skipped":40)"));
  }
}

TEST_F(resolversTest, CancelledRequestStartsNoLookups) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
  answer([](const std::string&, const std::string& q) {
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      return fakes::influxAnswer{200,
                                 fakes::tagValuesAnswer("application_port", {{"443", "4430"}})};
    }
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}})};
  });
  // Both ports contain "443". After this search the port lists and both transports are cached.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "443").size(),
            2u);  // warms caches
  const size_t before = influx.count();
  host::cancelSource cancel{host::context()};
  cancel.cancel();
  // All the data is at hand from the search before, so the empty result is due to the cancelled
  // context and not to a missing answer.
  EXPECT_THAT(lookupNow(*registry, requestAs("alice", cancel.ctx()), "protocol", "443"), IsEmpty());
  EXPECT_EQ(influx.count(), before);
}

// The resolvers against a real InfluxDB (seeded with the demo data set unless a test writes
// its own).
class resolversRealInfluxTest : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body, so the tests need no check of their own.
  void SetUp() override {
    if (!fakes::influxdb::available()) {
      GTEST_SKIP() << fakes::influxdb::binary << " is not installed (scripts/install-deps)";
    }
    ASSERT_FALSE(db.start());
    ASSERT_FALSE(analytics.start());
    // Wraps the InfluxDB client's transport alone; the analytics client gets a separate one, so
    // peak() leaves its requests out.
    counting = std::make_shared<countingHTTPClient>(http());
    registry = newAnalyticsLabelResolver(
        std::make_shared<lumenoClient>(devConfig{}, http(), analytics.baseURL()),
        std::make_shared<influxClient>(devConfig{}, counting, db.baseURL()));
  }
  fakes::influxdb db;
  fakes::upstream analytics;
  std::shared_ptr<countingHTTPClient> counting;
  std::unique_ptr<analyticsLabelResolver> registry;
};

TEST_F(resolversRealInfluxTest, TenThousandPortsRunInBoundedWindows) {
  // Ports run from 10000 to 19999: each contains a "1", so the search matches all of them, and
  // with equal lengths their text order is also their numeric order.
  const int portCount = 10000;
  std::string lines;
  std::vector<std::string> ports;
  for (int i = 0; i < portCount; ++i) {
    ports.push_back(std::to_string(10000 + i));
    // The transport is named after the port, so order and completeness show.
    lines += "flows_summary_application_port,application_port=" + ports.back() +
             ",ip_protocol_name=t" + ports.back() + " bytes=1i\n";
  }
  ASSERT_FALSE(db.write("flows", lines));
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");

  fakes::logCapture logs;  // keeps 20,000 debug lines out of the test output
  auto got = lookupNow(*registry, requestAs("alice"), "protocol", "1");
  // Fatal, because the loop below uses the same index for got and ports and needs them equally
  // long.
  ASSERT_EQ(got.size(), static_cast<size_t>(portCount));
  for (size_t i = 0; i < got.size(); ++i) {
    // Stops at the first difference instead of reporting up to 10,000 of them.
    ASSERT_EQ(got[i], pair("t" + ports[i], ports[i])) << i;
  }
  EXPECT_EQ(logs.count("InfluxDB transport fetch failed"), 0u);
  // Requests started and not yet finished never exceed one window, and the window is used: on a
  // loaded machine (a sanitizer build beside other jobs) a fast InfluxDB may answer the first
  // look-ups before the last of a window starts, so a full window is not always seen at once.
  const int window = static_cast<int>(protocolResolver::maxTransportLookups);
  // The two port list statements pass through the same counter and must stay within the limit too.
  EXPECT_LE(counting->peak(), window);
  // Look-ups made strictly one at a time would leave the peak far below half a window.
  EXPECT_GE(counting->peak(), window / 2);
}

TEST_F(resolversRealInfluxTest, LabelStatementsReadTheRightTags) {
  ASSERT_FALSE(db.seed());
  // "crm" has no "e", so the search below keeps just "postgres" from this list.
  analytics.respond("/api/epg_fr/labels/services/", 200,
                    fakes::lumenoList("name", {"postgres", "crm"}));
  // With this list failing, the locations expected below come from InfluxDB alone.
  analytics.respond("/api/epg_fr/labels/locations/", 404, "");
  analytics.respond("/api/epg_fr/monitoring_points/", 200,
                    fakes::lumenoList("monitoring_point", {"mp-lab-09"}));
  // Pulls one tag's value out of each set and keeps the order, so the checks below cover the order
  // as well.
  auto values = [](const labelSets& sets, const Tag& tag) {
    std::vector<std::string> out;
    for (const auto& s : sets) out.push_back(s.at(tag));
    return out;
  };
  // Excluded values (exclude tag true) never show; the analytics names come first.
  EXPECT_THAT(values(lookupNow(*registry, requestAs("alice"), "service", "e"), "service"),
              ElementsAre("postgres", "MyWebApp", "api-gateway", "dns-resolver", "web-frontend"));
  // Madrid-Office stands after Paris-DC: values follow the lists they came from and are not sorted
  // as a whole.
  EXPECT_THAT(values(lookupNow(*registry, requestAs("alice"), "location", "-"), "location"),
              ElementsAre("Berlin-DC", "Lyon-Office", "Paris-DC", "Madrid-Office"));
  // The upper-case text finds the lower-case values, and the analytics value leads.
  EXPECT_THAT(values(lookupNow(*registry, requestAs("alice"), "monitoring_point", "MP"),
                     "monitoring_point"),
              ElementsAre("mp-lab-09", "mp-core-01", "mp-edge-02", "mp-dmz-03"));
}

TEST_F(resolversRealInfluxTest, ProtocolPortsAndEscapedPorts) {
  analytics.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
  // The protocol name contains "44" as well, so this pair comes ahead of the InfluxDB ports.
  analytics.respond("/api/epg_fr/known_tcp_protocols/", 200,
                    fakes::lumenoList("protocol", {"HTTPS-443"}));
  ASSERT_FALSE(db.seed());
  // The first port holds a quote and the second a single backslash, written twice in C++. In byte
  // order the quote sorts before the digits and the backslash after them, which gives 44'3, 443,
  // 44\3 and 8443. A port sent without escaping would lose its transport.
  ASSERT_FALSE(db.write(
      "flows",
      "flows_summary_application_port,application_port=44'3,ip_protocol_name=sctp bytes=1i\n"
      "flows_summary_application_port,application_port=44\\3,ip_protocol_name=dccp bytes=1i\n"));
  // Ports in InfluxDB's byte order; the quote and the backslash reach InfluxDB escaped.
  EXPECT_EQ(lookupNow(*registry, requestAs("alice"), "protocol", "44"),
            (labelSets{pair("TCP", "HTTPS-443"), pair("sctp", "44'3"), pair("tcp", "443"),
                       pair("udp", "443"), pair("dccp", "44\\3"), pair("tcp", "8443")}));
}

}  // namespace
}  // namespace plugin
