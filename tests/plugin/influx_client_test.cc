/*
 * Checks the InfluxDB tag value client in three ways: through a fake HTTP server for the request
 * and its failures, by passing JSON straight to tagValuesFromInfluxAnswer, and against a real
 * InfluxDB where its binary is installed. A query turns a database name and a statement into a
 * URL, goes out with identity headers or dev credentials, and has the first result of the answer
 * flattened into a list of distinct values. A failed request or unreadable body comes back as an
 * error, but an error that InfluxDB reports about the statement gives an empty list.
 */
#include "plugin/influx_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/analytics.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; a failed build is
// recorded and the caller gets null.
std::shared_ptr<host::httpClient> http(const devConfig& cfg) {
  auto c = newHTTPClient(cfg);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// The first test spells out the encoded form of this text, so a change here must be repeated
// there.
constexpr const char* serviceStatement =
    R"(SHOW TAG VALUES FROM "flows_summary_ip" WITH KEY = "custom_application" WHERE custom_application_exclude =~ /^[fF]alse$/)";

TEST(influxClient, EncodesTheQueryStringExactly) {
  fakes::upstream server;
  ASSERT_FALSE(server.start());
  server.respond("/query", 200, R"({"results":[{"statement_id":0}]})");
  devConfig cfg;
  influxClient ic(cfg, http(cfg), server.baseURL());
  // The braces fill requestAuth in order: login, display name, user id, role, identity provider
  // type.
  auto got = host::syncWait(ic.queryTagValues(host::context(), "flows", serviceStatement,
                                              {"alice", "Alice", "7", "Viewer", "saml"}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_THAT(*got, IsEmpty());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/query");
  // The match is byte for byte: db comes before q, a space becomes +, a quote %22 and = %3D, while
  // ~ stays as it is. So /^[fF] turns into %2F%5E%5BfF%5D.
  EXPECT_EQ(r.rawQuery,
            "db=flows&q=SHOW+TAG+VALUES+FROM+%22flows_summary_ip%22+WITH+KEY+%3D+%22custom_"
            "application%22+WHERE+custom_application_exclude+%3D~+%2F%5E%5BfF%5Dalse%24%2F");
  EXPECT_EQ(r.header("X-Gate-External-Id"), "alice");
  EXPECT_EQ(r.header("X-Gate-Idp-Type"), "saml");
  // The auth above carries the id "7", yet this client does not send it, unlike the Grafana
  // client.
  EXPECT_FALSE(r.headers.count("X-Grafana-User-Id"));
  EXPECT_FALSE(r.headers.count("Authorization"));
}

TEST(influxClient, BaseAddressAndDevCredentials) {
  devConfig normal;
  EXPECT_EQ(influxBaseURL(normal), "http://127.0.0.1:8086");

  fakes::upstream server;
  ASSERT_FALSE(server.start());
  server.respond("/influxdb/query", 200, R"({"results":[]})");
  devConfig dev;
  dev.DevMode = true;
  // In dev mode the base address comes from LumenoURL with /influxdb added, which is why the fake
  // answers on /influxdb/query.
  dev.LumenoURL = server.baseURL();
  dev.LumenoUser = "lu";
  // newInfluxClient derives the address from the config; the other tests hand one to the
  // constructor.
  auto ic = newInfluxClient(dev, http(dev));
  EXPECT_EQ(ic->queryURL("tcp", "SHOW"), server.baseURL() + "/influxdb/query?db=tcp&q=SHOW");
  auto got = host::syncWait(
      ic->queryTagValues(host::context(), "tcp", "SHOW", {"alice", "Alice", "", "", ""}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Basic bHU6");  // an empty password is still sent
  EXPECT_FALSE(r.headers.count("X-Gate-External-Id"));
}

// Covers the parser alone, without a server. Values keep first-seen order across the series of one
// result: x, y followed by y, z gives x, y, z.
TEST(influxClient, ReadsTheFirstResultOnly) {
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"two series, a value in both is kept once",
       R"({"results":[{"series":[{"name":"a","values":[["k","x"],["k","y"]]},)"
       R"({"name":"b","values":[["k","y"],["k","z"]]}]}]})",
       {"x", "y", "z"}},
      {"only the first of two results",
       R"({"results":[{"series":[{"values":[["k","x"]]}]},{"series":[{"values":[["k","w"]]}]}]})",
       {"x"}},
      {"short rows skipped, long rows give their second entry",
       R"({"results":[{"series":[{"values":[["k"],[],["k","a","b"],null]}]}]})",
       {"a"}},
      {"letter case makes distinct values; null reads as empty",
       R"({"results":[{"series":[{"values":[["k","Web"],["k","web"],["k",null]]}]}]})",
       {"Web", "web", ""}},
      {"an error about the statement",
       R"({"results":[{"statement_id":0,"error":"database not found: nope"}]})",
       {}},
      {"no results", R"({"results":[]})", {}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tagValuesFromInfluxAnswer(c.body);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, c.want);
  }
  // Wrong types make the whole answer fail: a number or an array in place of a value, or an object
  // in place of the results array. Null is the exception, accepted in the table above.
  for (const char* bad :
       {R"({"results":[{"series":[{"values":[["k",5]]}]}]})",
        R"({"results":[{"series":[{"values":[["k",["x"]]]}]}]})", R"({"results":{}})", "<html>"}) {
    SCOPED_TRACE(bad);
    auto got = tagValuesFromInfluxAnswer(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.err().text(), StartsWith("failed to parse response: "));
  }
}

TEST(influxClient, FailuresOfTheRequest) {
  fakes::upstream server;
  ASSERT_FALSE(server.start());
  server.respond("/query", 401, "unauthorized");
  fakes::logCapture logs;
  devConfig cfg;
  struct {
    const char* name;
    std::string baseURL;
    std::string prefix;
    std::string contains;
    // Log lines the row should add. Only an address that does not parse is logged, since no
    // request could be made from it.
    size_t createLogs;
  } cases[] = {
      {"status 401", server.baseURL(), "InfluxDB returned status 401", "", 0},
      {"connection refused", "http://127.0.0.1:1", "request failed: Get ", "connection refused", 0},
      {"address that does not parse", "http://127.0.0.1:80x", "parse ", "invalid port", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans all rows, so each one measures its own increase.
    const size_t before = logs.count("Failed to create InfluxDB request");
    influxClient ic(cfg, http(cfg), c.baseURL);
    auto got = host::syncWait(ic.queryTagValues(host::context(), "flows", "SHOW", {}));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.err().text(), StartsWith(c.prefix));
    // An empty `contains` matches every text, so the 401 row is checked by its prefix alone.
    EXPECT_THAT(got.err().text(), HasSubstr(c.contains));
    EXPECT_EQ(logs.count("Failed to create InfluxDB request"), before + c.createLogs);
  }
  // A display name with a line break: refused before anything is sent.
  const size_t seen = server.requests().size();
  // Written out as is, the CR LF would end the display name header and begin an X-Gate-External-Id
  // header that names alice.
  influxClient ic(cfg, http(cfg), server.baseURL());
  auto forged = host::syncWait(ic.queryTagValues(
      host::context(), "flows", "SHOW", {"mallory", "M\r\nX-Gate-External-Id: alice", "", "", ""}));
  ASSERT_FALSE(forged.ok());
  EXPECT_THAT(forged.err().text(), StartsWith("request failed: Get \"" + server.baseURL()));
  EXPECT_THAT(forged.err().text(),
              HasSubstr("\": net/http: invalid header field value for \"X-Gate-Display-Name\""));
  // An unchanged request count shows that the header check ran before any bytes reached the
  // server.
  EXPECT_EQ(server.requests().size(), seen);

  // Nothing but the debug line of each sent request is logged for the other failures.
  for (const std::string& line : logs.lines()) {
    if (line.find("\"@level\":\"debug\"") != std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("Failed to create InfluxDB request"));
  }
}

class influxClientRealTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in SetUp keeps the test body from running, so the body can count on
  // a started and seeded database. The order matters: seeding needs the running server.
  void SetUp() override {
    if (!fakes::influxdb::available()) {
      GTEST_SKIP() << fakes::influxdb::binary << " is not installed (scripts/install-deps)";
    }
    ASSERT_FALSE(db.start());
    ASSERT_FALSE(db.seed());
  }
  fakes::influxdb db;
  devConfig cfg;
};

TEST_F(influxClientRealTest, TwoMeasurementsAndAMissingDatabase) {
  influxClient ic(cfg, http(cfg), db.baseURL());
  // The tcp statement names two measurements: two series, values merged in first-seen order.
  auto got = host::syncWait(ic.queryTagValues(
      host::context(), "tcp",
      R"(SHOW TAG VALUES FROM "tcp_timeslice_summary_server_ip", "tcp_timeslice_summary_client_ip" WITH KEY = "custom_application" WHERE custom_application_exclude =~ /^[fF]alse$/)",
      {}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_THAT(*got, ElementsAre("api-gateway", "web-frontend", "postgres"));

  // A database that does not exist is no error to the caller. The outcome is the same as for the
  // "database not found" body in the parser table.
  auto missing = host::syncWait(ic.queryTagValues(host::context(), "nope", serviceStatement, {}));
  ASSERT_TRUE(missing.ok()) << missing.err().text();
  EXPECT_THAT(*missing, IsEmpty());
}

}  // namespace
}  // namespace plugin
