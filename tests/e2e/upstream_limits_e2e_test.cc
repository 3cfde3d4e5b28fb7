// What upstream connections and name look-ups cost the plugin, through the real binary: started
// under the descriptor limit Grafana may hand it, and (as root) in a mount namespace of its own
// whose resolv.conf names a server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/devhost_lib.h"
#include "fakes/dns.h"
#include "fakes/upstream.h"
#include "support.h"
#include "support/e2e.h"
#include "support/proc.h"
#include "support/wrapped.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* dashboardsAnswer = R"([
  {"uid":"web","title":"WEB overview","url":"/d/web","type":"dash-db","tags":["web"]}
])";
constexpr const char* titleSearch = R"({"text":"web","types":{"list":["title"]}})";
constexpr const char* serviceSearch = R"({"text":"web","types":{"list":["service"]}})";

// A plugin started through a wrapper script, its log lines kept.
class wrappedPluginTest : public testsupport::pluginTest {
 protected:
  void launchThrough(const std::string& wrapperScript) {
    auto p = testsupport::launchWrapped(dir_, wrapperScript);
    ASSERT_TRUE(p.ok()) << p.err().text();
    plugin_ = std::move(p).value();
  }

  // `n` open searches at once, a user each: how many answered 200, and the bodies of the others.
  int concurrentSearches(int n, const std::string& body, std::vector<std::string>* failures) {
    int ok = 0;
    for (auto& o : testsupport::concurrentSearches(*plugin_, settings_, n, body)) {
      if (o.status == 200) {
        ++ok;
      } else if (failures != nullptr) {
        failures->push_back(o.body);
      }
    }
    return ok;
  }

  testsupport::scratchDir dir_;
};

// "Max open files" of a process: {soft, hard}, or {-1, -1}.
std::pair<long, long> openFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      long soft = -1, hard = -1;
      std::sscanf(line.c_str() + 14, "%ld %ld", &soft, &hard);
      return {soft, hard};
    }
  }
  return {-1, -1};
}

class descriptorsE2E : public wrappedPluginTest {
 protected:
  void SetUp() override {
    // This process holds the server side of every connection.
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    hard_ = static_cast<long>(l.rlim_max);
    if (!testsupport::canLimitDescriptors()) GTEST_SKIP() << "prlimit is missing";
    grafana_.keepAlive(60s);
    ASSERT_FALSE(grafana_.start());
    grafana_.respond("/api/search", 200, dashboardsAnswer);
    settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
  }

  // Starts the plugin with RLIMIT_NOFILE soft:hard.
  void launchLimited(long soft, long hard) {
    launchThrough(testsupport::descriptorLimitWrapper(soft, hard, testsupport::pluginBinary()));
  }

  long hard_ = 0;
  fakes::upstream grafana_{1600};
};

TEST_F(descriptorsE2E, FifteenHundredCallsUnderASoftLimitOf1024AllAnswer) {
  const long hard = std::min(hard_, 20000L);
  if (hard < 4096) GTEST_SKIP() << "the hard descriptor limit here is " << hard_;
  launchLimited(1024, hard);
  EXPECT_EQ(openFileLimits(plugin_->pid()), std::make_pair(hard, hard)) << "soft limit raised";

  grafana_.delay(1000ms);
  std::vector<std::string> failures;
  EXPECT_EQ(concurrentSearches(1500, titleSearch, &failures), 1500);
  if (!failures.empty()) ADD_FAILURE() << failures.size() << " failed, e.g. " << failures.front();
  EXPECT_GE(grafana_.mostAtOnce(), 1024u) << "the calls overlapped";

  // The connections the burst opened go back to at most 100 kept for reuse.
  int kept = -1;
  for (int i = 0; i < 500; ++i) {
    kept = testsupport::socketsTo(plugin_->pid(), grafana_.port());
    if (kept >= 0 && kept <= 100) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(kept, 0);
  EXPECT_LE(kept, 100);
}

TEST_F(descriptorsE2E, OutOfDescriptorsACallFailsClearlyAndThePluginGoesOn) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a plugin built with the sanitizers dies without descriptors: their runtime "
                  "needs some of its own";
#endif
  launchLimited(64, 64);
  ASSERT_EQ(call("POST", "v2/open-search", "", {}, titleSearch).status, 200);  // warm
  grafana_.delay(1000ms);
  std::vector<std::string> failures;
  EXPECT_GT(concurrentSearches(150, titleSearch, &failures), 0);
  ASSERT_FALSE(failures.empty()) << "64 descriptors held every connection";
  const auto unclear = std::count_if(failures.begin(), failures.end(), [](const std::string& f) {
    return f.find(": socket: too many open files") == std::string::npos;
  });
  EXPECT_EQ(unclear, 0) << "e.g. " << failures.front();
  grafana_.delay(0ms);
  EXPECT_EQ(call("GET", "version").status, 200);
  EXPECT_EQ(call("POST", "v2/open-search", "", {}, titleSearch).status, 200);
}

// The plugin in a mount namespace whose /etc/resolv.conf names a name server that never answers
// and whose /etc/hosts names the test's upstreams.
class nameLookupE2E : public wrappedPluginTest {
 protected:
  void SetUp() override {
    if (!testsupport::canUnshareMounts()) {
      GTEST_SKIP() << "needs root, and unshare, for a mount namespace of the plugin's own";
    }
    // Port 53 on an address of the loopback net of this test's own.
    const int pid = ::getpid();
    silentIP_ =
        "127.53." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
    ASSERT_FALSE(silent_.start(silentIP_, 53));
    ASSERT_FALSE(grafana_.start());
    grafana_.respond("/api/search", 200, dashboardsAnswer);
    ASSERT_FALSE(lumeno_.start());
    lumeno_.respond(
        "/api/epg_fr/labels/services/", 200,
        R"({"data":[{"name":"webshop"},{"name":"db"},{"name":"Web API","exclude":false}]})");
  }

  void launchWithNames(const std::string& lumenoURL) {
    const std::string resolv = dir_.write("resolv.conf", "nameserver " + silentIP_ + "\n");
    const std::string hosts =
        dir_.write("hosts", "127.0.0.1 localhost\n127.0.0.1 lumeno-a.test lumeno-b.test\n");
    settings_.jsonData = R"({"devMode":true,"lumenoURL":")" + lumenoURL + R"(","grafanaPort":")" +
                         std::to_string(grafana_.port()) + R"("})";
    launchThrough(testsupport::nameFilesWrapper(resolv, hosts, testsupport::pluginBinary()));
  }

  std::string silentIP_;
  fakes::dnsServer silent_{true};
  fakes::upstream grafana_;
  fakes::upstream lumeno_;
};

TEST_F(nameLookupE2E, ColdSearchesOnASilentNameServerShareOneLookupAndNoThreads) {
  launchWithNames("http://lumeno.test:" + std::to_string(lumeno_.port()));
  ASSERT_EQ(call("POST", "v2/open-search", "", {}, titleSearch).status, 200);  // warm
  const int idle = testsupport::threadsOf(plugin_->pid());
  testsupport::threadPeak peak(plugin_->pid());
  // Every label source fails by its limit; the searches still answer, with fewer results.
  const int answered = concurrentSearches(200, serviceSearch, nullptr);
  const int highest = peak.stop();
  EXPECT_EQ(answered, 200);
  EXPECT_LE(highest, idle + 8) << "idle " << idle;
  EXPECT_GE(silent_.queriesFor("lumeno.test"), 1u);
  EXPECT_LE(silent_.queriesFor("lumeno.test"), 16u) << "one look-up for every waiting call";
  EXPECT_EQ(lumeno_.count("/api/epg_fr/labels/services/"), 0u);
  EXPECT_THAT(plugin_->stderrText(),
              HasSubstr(R"(Get \"http://lumeno.test:)" + std::to_string(lumeno_.port()) +
                        R"(/api/epg_fr/labels/services/\": context deadline exceeded )"
                        R"((Client.Timeout exceeded while awaiting headers))"));
}

TEST_F(nameLookupE2E, NamesAndRedirectsToNamesAreLookedUpByTheLoop) {
  // lumeno-a.test sends every request on to lumeno-b.test, both in /etc/hosts.
  httplib::Server redirector;
  redirector.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://lumeno-b.test:" + std::to_string(lumeno_.port()) + req.path);
  });
  const int port = redirector.bind_to_any_port("127.0.0.1");
  std::thread serving([&redirector] { redirector.listen_after_bind(); });
  launchWithNames("http://lumeno-a.test:" + std::to_string(port));
  auto r = call("POST", "v2/open-search", "", {}, serviceSearch);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("webshop")) << r.body;
  EXPECT_EQ(lumeno_.count("/api/epg_fr/labels/services/"), 1u);
  EXPECT_EQ(silent_.queries(), 0u) << "both names came from /etc/hosts";
  plugin_.reset();
  redirector.stop();
  serving.join();
}

}  // namespace
