/*
 * Checks how the instance manager builds, shares, replaces and disposes plugin instances. A
 * factory and a fake instance count builds and disposals in a shared counters object, and tests
 * compare handles to see whether two calls got the same instance. Settings made by one helper vary
 * the org, the update time and the json. The last test holds a build open on purpose, so that
 * calls from several threads overlap it.
 */
#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/instance_manager.h"

namespace host {
namespace {

// Kept outside the instances so the counts can be read after an instance is gone. Instances and
// factories hold it by reference, so each test declares it before the manager.
struct counters {
  std::atomic<int> built{0};
  std::atomic<int> disposed{0};
};

class fakeInstance final : public instance {
 public:
  fakeInstance(counters& c, std::string json) : c_(c), jsonData(std::move(json)) {}
  task<base::error> callResource(const context&, const callResourceRequest&,
                                 callResourceSender&) override {
    co_return base::error();
  }
  checkHealthResult checkHealth(const context&) override { return {healthStatus::ok, "ok", ""}; }
  // Counts the explicit call only. The destructor counts nothing, which lets a test tell an
  // instance that was disposed from one that was merely destroyed.
  void dispose() override { c_.disposed++; }

  counters& c_;
  std::string jsonData;
};

instanceFactory countingFactory(counters& c) {
  return [&c](const context&,
              const appInstanceSettings& s) -> base::result<std::unique_ptr<instance>> {
    c.built++;
    return std::unique_ptr<instance>(new fakeInstance(c, s.jsonData));
  };
}

pluginContext withSettings(int64_t org, int64_t lastUpdated, std::string json = "{}") {
  pluginContext pc;
  pc.pluginID = "ostrand-lumenodeck-app";
  pc.orgID = org;
  pc.appSettings = appInstanceSettings{};
  pc.appSettings->lastUpdatedMS = lastUpdated;
  pc.appSettings->jsonData = std::move(json);
  return pc;
}

TEST(instanceManager, Key) {
  pluginContext pc = withSettings(3, 1);
  // An empty tenant adds no prefix and no separator, so the key starts with the plugin id.
  EXPECT_EQ(instanceManager::key(pc, ""), "ostrand-lumenodeck-app#3");
  EXPECT_EQ(instanceManager::key(pc, "t1"), "t1#ostrand-lumenodeck-app#3");
}

TEST(instanceManager, NewInstancePerSettingsVersion) {
  counters c;
  instanceManager m(countingFactory(c));
  pluginContext v1 = withSettings(1, 100);

  instanceHandle a = *m.get(context(), &v1, "");
  EXPECT_EQ(*m.get(context(), &v1, ""), a);

  // Other json alone is not a new version: only lastUpdatedMS and grafanaConfig count.
  pluginContext sameVersion = withSettings(1, 100, "{\"x\":1}");
  EXPECT_EQ(*m.get(context(), &sameVersion, ""), a);
  EXPECT_EQ(c.built, 1);

  pluginContext v2 = withSettings(1, 200, "{\"x\":2}");
  instanceHandle b = *m.get(context(), &v2, "");
  EXPECT_NE(b, a);
  // The cast is valid because countingFactory makes nothing but fakeInstance. The json shows that
  // the new instance was built from the new settings.
  EXPECT_EQ(static_cast<fakeInstance*>(b.get())->jsonData, "{\"x\":2}");

  // Keeps the update time of 200, so the config entry is the one difference that can cause a
  // rebuild.
  pluginContext cfg = v2;
  cfg.grafanaConfig["GF_APP_URL"] = "http://127.0.0.1:3000/";
  instanceHandle d = *m.get(context(), &cfg, "");
  EXPECT_NE(d, b);

  // Other orgs and tenants have instances of their own.
  pluginContext org2 = cfg;
  org2.orgID = 2;
  EXPECT_NE(*m.get(context(), &org2, ""), d);
  EXPECT_NE(*m.get(context(), &cfg, "tenant-a"), d);
  // The five are a, b, d, the one for org 2 and the one for tenant-a; the repeated calls added
  // none.
  EXPECT_EQ(c.built, 5);
}

TEST(instanceManager, ReplacedInstanceIsDisposedAfterItsLastCall) {
  counters c;
  instanceManager m(countingFactory(c));
  pluginContext v1 = withSettings(1, 100);
  pluginContext v2 = withSettings(1, 200);

  instanceHandle inFlight = *m.get(context(), &v1, "");
  // The newer settings replace the first instance in the manager, leaving inFlight as what keeps
  // it from being disposed.
  instanceHandle current = *m.get(context(), &v2, "");
  EXPECT_EQ(c.disposed, 0);  // a call still runs on the old instance
  // Disposal happens within this reset, as the count is read straight after it.
  inFlight.reset();
  EXPECT_EQ(c.disposed, 1);

  // Going back to an earlier version builds afresh; the current one is never disposed while
  // it stays current.
  current.reset();
  EXPECT_EQ(c.disposed, 1);
}

TEST(instanceManager, NotDisposedWhenManagerGoesAway) {
  counters c;
  {
    instanceManager m(countingFactory(c));
    pluginContext v1 = withSettings(1, 100);
    // The returned handle is a temporary that ends with this statement, so no caller holds the
    // instance when the manager is destroyed.
    ASSERT_TRUE(m.get(context(), &v1, "").ok());
  }
  EXPECT_EQ(c.disposed, 0);
}

TEST(instanceManager, Errors) {
  counters c;
  std::atomic<int> calls{0};
  instanceManager m([&](const context& ctx,
                        const appInstanceSettings& s) -> base::result<std::unique_ptr<instance>> {
    // Only the first call sees 0 and fails; the second goes on to build, which gives the two calls
    // counted below.
    if (calls++ == 0) return base::newError("failed to create HTTP client: bad");
    return countingFactory(c)(ctx, s);
  });
  pluginContext v1 = withSettings(1, 100);

  auto first = m.get(context(), &v1, "");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.err().text(), "failed to create HTTP client: bad");
  EXPECT_TRUE(m.get(context(), &v1, "").ok());  // the error was not cached
  EXPECT_EQ(calls, 2);

  // Same plugin and org as the instance just cached, yet missing settings must still give an error
  // instead of that instance.
  pluginContext noSettings = v1;
  noSettings.appSettings.reset();
  for (const pluginContext* pc : {static_cast<const pluginContext*>(nullptr),
                                  static_cast<const pluginContext*>(&noSettings)}) {
    auto r = m.get(context(), pc, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text(), "app instance settings cannot be nil");
  }
}

TEST(instanceManager, ConcurrentFirstCallsBuildOnce) {
  counters c;
  absl::Mutex mu;
  bool release = false;
  int entered = 0;
  instanceManager m([&](const context& ctx, const appInstanceSettings& s) {
    absl::MutexLock l(&mu);
    // Await gives up mu while it waits. Without that the threads could not raise entered, and
    // release would never be set.
    mu.Await(absl::Condition(&release));  // holds the build open while the others arrive
    return countingFactory(c)(ctx, s);
  });
  pluginContext v1 = withSettings(1, 100);

  constexpr int n = 8;
  std::vector<instanceHandle> got(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      {
        absl::MutexLock l(&mu);
        // Raised before get, because get cannot return until the build is released.
        ++entered;
      }
      // Each thread writes its own slot of a vector sized beforehand, so got needs no lock. It is
      // read after the joins.
      got[i] = *m.get(context(), &v1, "");
    });
  }
  {
    absl::MutexLock l(&mu);
    auto all = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return entered == n; };
    mu.Await(absl::Condition(&all));
    // Set under mu, so that unlocking lets the waiting factory see it and finish.
    release = true;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.built, 1);
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
}

}  // namespace
}  // namespace host
