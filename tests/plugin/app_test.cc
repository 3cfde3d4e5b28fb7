/*
 * Checks the app instance and its version handler without a server or network. handleVersion is
 * first called directly with a recorder as response writer; then whole resource calls go through
 * the instance made by NewApp, whose router picks the handler, with captureSender in the place of
 * the gRPC side. HTTP errors such as 404 and 405 are ordinary answers on this path, so the
 * returned base::error stays empty for them.
 */
#include "plugin/app.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/version_handler.h"
#include "support/recorder.h"

namespace plugin {
namespace {

using testsupport::recorder;

class captureSender final : public host::callResourceSender {
 public:
  // Keeps a copy and reports success, so the handler goes on as if a caller were listening.
  bool send(const host::callResourceResponse& msg) override {
    sent.push_back(msg);
    return true;
  }
  std::vector<host::callResourceResponse> sent;
};

TEST(handleVersion, AnswersGetOnly) {
  auto pc = std::make_shared<host::pluginContext>();
  pc->pluginID = "ostrand-lumenodeck-app";
  pc->pluginVersion = "2.1.0<beta>";

  struct testCase {
    const char* name;
    std::string method;
    bool withPlugin;
    int status;
    std::string body;
  };
  // The method is compared exactly: "get" is refused like POST, and HEAD is not treated as a GET.
  const testCase cases[] = {
      {"GET", "GET", true, 200,
       "{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"2.1.0\\u003cbeta\\u003e\"}\n"},
      {"GET without plugin context", "GET", false, 200, "{\"id\":\"\",\"version\":\"\"}\n"},
      {"POST", "POST", true, 405,
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {"PUT", "PUT", true, 405,
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {"HEAD", "HEAD", true, 405,
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {"lower-case get", "get", true, 405,
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    host::request r;
    r.method = tc.method;
    r.path = "/version";
    // withPlugin returns a context, which has to be assigned back. Without one the handler still
    // answers 200, with an empty id and version.
    if (tc.withPlugin) r.ctx = r.ctx.withPlugin(pc);
    recorder w;
    handleVersion(w, r);
    EXPECT_EQ(w.status, tc.status);
    // Holds for the refusals too: a 405 also carries a JSON body.
    EXPECT_EQ(w.headers["Content-Type"], std::vector<std::string>{"application/json"});
    EXPECT_EQ(w.body, tc.body);
  }
}

TEST(NewApp, RoutesResourceCallsThroughTheRouter) {
  auto inst = NewApp(host::context(), host::appInstanceSettings{});
  ASSERT_TRUE(inst.ok()) << inst.err().text();

  auto pc = std::make_shared<host::pluginContext>();
  pc->pluginID = "ostrand-lumenodeck-app";
  pc->pluginVersion = "1.0.0";

  struct testCase {
    const char* name;
    std::string method, path, url;
    int status;
    std::string body;
  };
  // The path has no leading slash and no query, which stands only in url. "version/" is a
  // different path from "version" and gives 404.
  const testCase cases[] = {
      {"version", "GET", "version", "version", 200,
       "{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"1.0.0\"}\n"},
      {"version, query ignored", "GET", "version", "version?x=1&y", 200,
       "{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"1.0.0\"}\n"},
      {"version, wrong method", "DELETE", "version", "version", 405,
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {"trailing slash", "GET", "version/", "version/", 404, "404 page not found\n"},
      {"unknown path", "GET", "nope", "nope", 404, "404 page not found\n"},
      {"root", "GET", "", "", 404, "404 page not found\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    host::callResourceRequest req;
    // The context passed below is empty, so the id in the answer can come only from the request.
    req.plugin = pc;
    req.method = tc.method;
    req.path = tc.path;
    req.url = tc.url;
    captureSender sender;
    // Blocks until the coroutine has ended, so req and sender outlive its use of them.
    base::error err = host::syncWait((*inst)->callResource(host::context(), req, sender));
    ASSERT_FALSE(err) << err.text();
    // Checked before sent[0] is read, and shows that the answer goes out as one message.
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].status, tc.status);
    EXPECT_EQ(sender.sent[0].body, tc.body);
  }
}

TEST(App, HealthIsAlwaysOkWithoutDetails) {
  // Dev mode towards addresses where nothing listens: the check must not care.
  host::appInstanceSettings settings;
  // Nothing is contacted when the instance is made either: NewApp succeeds with these settings.
  settings.jsonData = R"({"devMode":true,"lumenoURL":"http://127.0.0.1:1","grafanaPort":"1"})";
  auto inst = NewApp(host::context(), settings);
  ASSERT_TRUE(inst.ok()) << inst.err().text();
  host::checkHealthResult res = (*inst)->checkHealth(host::context());
  EXPECT_EQ(res.status, host::healthStatus::ok);
  EXPECT_EQ(res.message, "ok");
  EXPECT_EQ(res.jsonDetails, "");
}

}  // namespace
}  // namespace plugin
