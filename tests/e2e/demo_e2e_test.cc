// demo_upstreams, the demo's stand-ins for Grafana and the analytics server, run as a process
// on free loopback ports: one answer of each fake, the InfluxDB forwarding and a clean stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/upstream.h"
#include "support.h"

extern char** environ;

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::freeLoopbackPort;

// The "uid" values of a Grafana search answer, in order.
std::vector<std::string> uids(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex re("\"uid\":\"([^\"]*)\"");
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// One demo_upstreams process; stopped with SIGTERM by the destructor if still running.
class demoProcess {
 public:
  demoProcess(int grafanaPort, int analyticsPort, const std::string& influxURL)
      : grafanaPort_(grafanaPort), analyticsPort_(analyticsPort) {
    char tmpl[] = "/tmp/lumeno-demo-test-XXXXXX";
    int fd = ::mkstemp(tmpl);
    logPath_ = tmpl;
    const std::string bin = testsupport::binaryDir() + "/demo_upstreams";
    const std::string g = std::to_string(grafanaPort), a = std::to_string(analyticsPort);
    const char* argv[] = {bin.c_str(), "--grafana",  g.c_str(),         "--analytics",
                          a.c_str(),   "--influxdb", influxURL.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
  }
  ~demoProcess() {
    if (pid_ > 0) stop(SIGKILL);
    std::filesystem::remove(logPath_);
  }

  // Waits (at most 10 s) until both servers answer their ping.
  bool ready() {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      httplib::Client g("127.0.0.1", grafanaPort_), a("127.0.0.1", analyticsPort_);
      auto rg = g.Get("/_demo/ping");
      auto ra = a.Get("/_demo/ping");
      if (rg && ra && rg->body == "lumenodeck-demo" && ra->body == "lumenodeck-demo") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends `sig` and waits for the exit; returns the raw wait status.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  std::string log() const { return testsupport::readFile(logPath_); }

 private:
  pid_t pid_ = -1;
  int grafanaPort_, analyticsPort_;
  std::string logPath_;
};

class demoUpstreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(influx_.start());
    grafanaPort_ = freeLoopbackPort();
    analyticsPort_ = freeLoopbackPort();
    proc_ = std::make_unique<demoProcess>(grafanaPort_, analyticsPort_, influx_.baseURL());
    ASSERT_TRUE(proc_->ready()) << "demo_upstreams did not come up";
  }

  fakes::upstream influx_;
  int grafanaPort_ = 0, analyticsPort_ = 0;
  std::unique_ptr<demoProcess> proc_;
};

TEST_F(demoUpstreams, GrafanaSearchFilters) {
  struct {
    const char* query;
    std::vector<std::string> want;  // empty: checked below by size only
    size_t count;
  } cases[] = {
      // The whole list, the excluded UID included: dropping it is the plugin's job.
      {"type=dash-db", {}, 13},
      {"type=dash-folder", {}, 0},
      {"tag=search-transport&tag=search-protocol", {"protocol-breakdown"}, 1},
      {"tag=search-service&tag=web", {"web-services-overview"}, 1},
      {"query=WEB", {"web-services-overview", "webshop-checkout-kpis"}, 2},
      {"starred=true&tag=search-location", {"location-traffic"}, 1},
      // Legacy form: the caller's own parameters come first, ours behind.
      {"service=webshop&tag=search-service",
       {"web-services-overview", "service-latency", "all_services_overview"},
       3},
  };
  httplib::Client c("127.0.0.1", grafanaPort_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = c.Get(std::string("/api/search?") + tc.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::vector<std::string> got = uids(r->body);
    EXPECT_EQ(got.size(), tc.count);
    if (!tc.want.empty()) {
      EXPECT_THAT(got, ElementsAreArray(tc.want));
    }
  }

  auto r = c.Get("/api/search?type=dash-db");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"("uid":"all_services_overview")"));
  EXPECT_THAT(r->body, HasSubstr(R"("url":"/d/protocol-breakdown/protocol-breakdown")"));
  EXPECT_THAT(r->body, HasSubstr(R"("type":"dash-db")"));
  EXPECT_THAT(r->body, HasSubstr(R"("isStarred":true)"));
  EXPECT_THAT(proc_->log(), HasSubstr("GET /api/search?type=dash-db -> 200"));
}

TEST_F(demoUpstreams, AnalyticsListsUseTheirMemberAndMarkOneExcluded) {
  struct {
    const char* path;
    const char* member;
  } cases[] = {
      {"/api/epg_fr/labels/services/", "name"},
      {"/api/epg_fr/labels/locations/", "name"},
      {"/api/epg_fr/monitoring_points/", "monitoring_point"},
      {"/api/epg_fr/known_tcp_protocols/", "protocol"},
      {"/api/epg_fr/known_udp_protocols/", "protocol"},
  };
  httplib::Client c("127.0.0.1", analyticsPort_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Get(tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.rfind(R"({"data":[{")" + std::string(tc.member) + "\":\"", 0), 0u) << r->body;
  }
  auto r = c.Get("/api/epg_fr/labels/services/");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"({"name":"webshop"})"));
  EXPECT_THAT(r->body, HasSubstr(R"({"name":"legacy-crm","exclude":true})"));
}

TEST_F(demoUpstreams, InfluxdbPathIsForwardedWithQueryAndCredentials) {
  influx_.respond("/query", 200, R"({"results":[{"statement_id":0}]})");
  httplib::Client c("127.0.0.1", analyticsPort_);
  c.set_url_encode(false);
  c.set_basic_auth("demo", "secret");
  const std::string query = "db=flows&q=SHOW+TAG+VALUES+FROM+%22m%22+WITH+KEY+%3D+%22k%22";
  auto r = c.Get("/influxdb/query?" + query);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"results":[{"statement_id":0}]})");

  auto seen = influx_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/query");
  EXPECT_EQ(seen[0].rawQuery, query);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic ZGVtbzpzZWNyZXQ=");
}

TEST(demoUpstreamsProxy, UnreachableInfluxdbIsABadGateway) {
  const int g = freeLoopbackPort(), a = freeLoopbackPort(), dead = freeLoopbackPort();
  demoProcess proc(g, a, "http://127.0.0.1:" + std::to_string(dead));
  ASSERT_TRUE(proc.ready());
  httplib::Client c("127.0.0.1", a);
  auto r = c.Get("/influxdb/query?db=flows&q=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  int status = proc.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(demoUpstreams, StopsCleanlyOnSignalAndFreesItsPorts) {
  int status = proc_->stop(SIGINT);  // Ctrl-C; scripts/run sends SIGTERM, checked below
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int port : {grafanaPort_, analyticsPort_}) {
    httplib::Client c("127.0.0.1", port);
    EXPECT_FALSE(c.Get("/_demo/ping")) << "still listening on " << port;
  }
  EXPECT_THAT(proc_->log(), HasSubstr("demo_upstreams: stopped"));
}

TEST(demoUpstreamsArgs, BusyRequiredPortFailsAndBadArgumentsAreRejected) {
  httplib::Server holder;  // binds with SO_REUSEPORT, as other test fakes do
  const int busy = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(busy, 0);
  const std::string bin = testsupport::binaryDir() + "/demo_upstreams";
  const std::string b = std::to_string(busy), f = std::to_string(freeLoopbackPort());
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--grafana", f, "--analytics", b, "--influxdb", "http://127.0.0.1:1"}, 1},
      {{"--grafana", f, "--analytics", f}, 2},  // no --influxdb
      {{"--grafana", "0", "--analytics", f, "--influxdb", "http://127.0.0.1:1"}, 2},
      {{"--bogus", "1"}, 2},
  };
  for (const auto& tc : cases) {
    std::string cmd = "timeout 10 " + bin;  // a process that keeps serving fails with 124
    for (const auto& a : tc.args) cmd += " " + a;
    SCOPED_TRACE(cmd);
    int status = std::system((cmd + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), tc.status);
  }
}

}  // namespace
