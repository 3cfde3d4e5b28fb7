#include "plugin/app.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/opensearch_handler.h"
#include "plugin/version_handler.h"

namespace plugin {
namespace {

// Captures what a handler writes, like Go's httptest.ResponseRecorder.
class recorder final : public host::responseWriter {
 public:
  host::headerMap& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
  }

  host::headerMap headers;
  int status = 0;
  std::string body;
};

class captureSender final : public host::callResourceSender {
 public:
  bool send(const host::callResourceResponse& msg) override {
    sent.push_back(msg);
    return true;
  }
  std::vector<host::callResourceResponse> sent;
};

TEST(newDevConfig, ReadsSettingsLeniently) {
  struct testCase {
    const char* name;
    std::string json;
    std::map<std::string, std::string> secure;
    bool warns;
    devConfig want;
  };
  const testCase cases[] = {
      {"empty settings", "", {}, false, {}},
      {"all keys",
       R"({"devMode":true,"lumenoURL":"https://l.example/","lumenoUser":"lu","grafanaPort":"3001",)"
       R"("devGrafanaUser":"gu","tlsSkipVerify":true,"unknown":[1,2]})",
       {{"lumenoPassword", "lp"}, {"devGrafanaPassword", "gp"}},
       false,
       {true, "https://l.example/", "lu", "lp", "3001", "gu", "gp", true}},
      {"numeric grafanaPort keeps its default, the other keys are read",
       R"({"grafanaPort":3000,"lumenoUser":"lu","devMode":true})",
       {},
       true,
       {true, "", "lu", "", "", "", "", false}},
      {"devMode as a string stays off", R"({"devMode":"true","lumenoURL":"http://x"})", {}, true,
       {false, "http://x", "", "", "", "", "", false}},
      {"keys match without regard to case", R"({"DEVMODE":true,"LumenoUrl":"http://x"})", {},
       false, {true, "http://x", "", "", "", "", "", false}},
      {"malformed JSON: nothing is read", R"({"lumenoUser":"lu",)", {{"lumenoPassword", "lp"}},
       true, {false, "", "", "lp", "", "", "", false}},
      {"passwords in the plain settings are ignored",
       R"({"lumenoPassword":"plain","devGrafanaPassword":"plain"})", {}, false, {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::internal::CaptureStderr();
    devConfig got = newDevConfig(tc.json, tc.secure);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("failed to parse app plugin JSONData") != std::string::npos, tc.warns)
        << log;
    EXPECT_EQ(got.DevMode, tc.want.DevMode);
    EXPECT_EQ(got.LumenoURL, tc.want.LumenoURL);
    EXPECT_EQ(got.LumenoUser, tc.want.LumenoUser);
    EXPECT_EQ(got.LumenoPassword, tc.want.LumenoPassword);
    EXPECT_EQ(got.GrafanaPort, tc.want.GrafanaPort);
    EXPECT_EQ(got.DevGrafanaUser, tc.want.DevGrafanaUser);
    EXPECT_EQ(got.DevGrafanaPassword, tc.want.DevGrafanaPassword);
    EXPECT_EQ(got.TLSSkipVerify, tc.want.TLSSkipVerify);
  }
}

TEST(devConfig, MaxResponseMBOnlyRaisesTheCap) {
  struct {
    const char* json;
    std::size_t want;
  } cases[] = {
      {"{}", 32u << 20},
      {R"({"maxResponseMB":0})", 32u << 20},
      {R"({"maxResponseMB":-5})", 32u << 20},
      {R"({"maxResponseMB":8})", 32u << 20},
      {R"({"maxResponseMB":64})", 64u << 20},
      {R"({"maxResponseMB":"64"})", 32u << 20},  // a string is a type error: default kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(maxResponseBytes(newDevConfig(c.json, {})), c.want);
  }
}

TEST(devConfig, UpstreamBaseAddresses) {
  struct testCase {
    const char* name;
    devConfig cfg;
    std::string lumeno, influx, grafana;
  };
  const testCase cases[] = {
      {"normal mode", {}, "http://127.0.0.1:8080", "http://127.0.0.1:8086",
       "http://127.0.0.1:3000/api/search"},
      {"normal mode ignores lumenoURL", {.LumenoURL = "http://x", .GrafanaPort = "3001"},
       "http://127.0.0.1:8080", "http://127.0.0.1:8086", "http://127.0.0.1:3001/api/search"},
      {"dev mode, trailing slash kept", {.DevMode = true, .LumenoURL = "https://l.example/"},
       "https://l.example/", "https://l.example//influxdb", "http://127.0.0.1:3000/api/search"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(lumenoBaseURL(tc.cfg), tc.lumeno);
    EXPECT_EQ(influxBaseURL(tc.cfg), tc.influx);
    EXPECT_EQ(grafanaSearchURL(tc.cfg), tc.grafana);
  }
}

TEST(writeJSONError, WritesGoEncodedBodyAndReasonPhrase) {
  struct testCase {
    int status;
    std::string msg;
    std::string body;
  };
  const testCase cases[] = {
      {405, "method not allowed",
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {413, "http: request body too large",
       "{\"message\":\"http: request body too large\",\"status\":\"Request Entity Too Large\"}\n"},
      {400, "bad <type> & \"quote\"",
       "{\"message\":\"bad \\u003ctype\\u003e \\u0026 \\\"quote\\\"\",\"status\":\"Bad "
       "Request\"}\n"},
      {401, "", "{\"message\":\"\",\"status\":\"Unauthorized\"}\n"},
      {403, "x", "{\"message\":\"x\",\"status\":\"Forbidden\"}\n"},
      {500, "x", "{\"message\":\"x\",\"status\":\"Internal Server Error\"}\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.status);
    recorder w;
    writeJSONError(w, tc.status, tc.msg);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.headers["Content-Type"], std::vector<std::string>{"application/json"});
    EXPECT_EQ(w.body, tc.body);
  }
}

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
    if (tc.withPlugin) r.ctx = r.ctx.withPlugin(pc);
    recorder w;
    handleVersion(w, r);
    EXPECT_EQ(w.status, tc.status);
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
    req.plugin = pc;
    req.method = tc.method;
    req.path = tc.path;
    req.url = tc.url;
    captureSender sender;
    base::error err = host::syncWait((*inst)->callResource(host::context(), req, sender));
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].status, tc.status);
    EXPECT_EQ(sender.sent[0].body, tc.body);
  }
}

TEST(App, HealthIsAlwaysOkWithoutDetails) {
  // Dev mode towards addresses where nothing listens: the check must not care.
  host::appInstanceSettings settings;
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
