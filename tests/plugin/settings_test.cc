/*
 * Checks how plugin settings become a devConfig and what is derived from it. newDevConfig takes
 * the plain settings as JSON text and the secure ones as a map, and bad input has to yield a
 * usable config plus a log line, not a failure. The later tests feed configs to the functions that
 * give the response size cap and the upstream addresses.
 */
#include "plugin/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace plugin {
namespace {

TEST(newDevConfig, ReadsSettingsLeniently) {
  struct testCase {
    const char* name;
    std::string json;
    std::map<std::string, std::string> secure;
    bool warns;
    // The rows fill this by position: dev mode, lumeno URL, user and password, Grafana port, dev
    // Grafana user and password, then the TLS flag. Reordering the fields of devConfig would
    // silently shift the expected strings.
    devConfig want;
  };
  // A value of the wrong type costs just its own key: the number 3000 leaves the port empty while
  // the user is still read. A syntax error discards all of the JSON, yet the secure password is
  // kept because it comes from the map. An empty text counts as no settings and doesn't warn.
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
      {"devMode as a string stays off",
       R"({"devMode":"true","lumenoURL":"http://x"})",
       {},
       true,
       {false, "http://x", "", "", "", "", "", false}},
      {"keys match without regard to case",
       R"({"DEVMODE":true,"LumenoUrl":"http://x"})",
       {},
       false,
       {true, "http://x", "", "", "", "", "", false}},
      {"malformed JSON: nothing is read",
       R"({"lumenoUser":"lu",)",
       {{"lumenoPassword", "lp"}},
       true,
       {false, "", "", "lp", "", "", "", false}},
      {"passwords in the plain settings are ignored",
       R"({"lumenoPassword":"plain","devGrafanaPassword":"plain"})",
       {},
       false,
       {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Capturing has to start before the call, as the warning is written to stderr during it.
    testing::internal::CaptureStderr();
    devConfig got = newDevConfig(tc.json, tc.secure);
    std::string log = testing::internal::GetCapturedStderr();
    // Compared with the expected flag in both directions, so a needless warning fails as well.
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

// The setting counts in MiB and the cap in bytes: 64 gives 64 << 20, or 67108864. Zero, negative
// and smaller values such as 8 fall back to the default of 32 << 20.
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
  // In dev mode the influx address is the lumeno URL with "/influxdb" appended as is, hence the
  // double slash after a trailing one. An empty Grafana port means 3000, in both modes.
  const testCase cases[] = {
      {"normal mode",
       {},
       "http://127.0.0.1:8080",
       "http://127.0.0.1:8086",
       "http://127.0.0.1:3000/api/search"},
      {"normal mode ignores lumenoURL",
       {.LumenoURL = "http://x", .GrafanaPort = "3001"},
       "http://127.0.0.1:8080",
       "http://127.0.0.1:8086",
       "http://127.0.0.1:3001/api/search"},
      {"dev mode, trailing slash kept",
       {.DevMode = true, .LumenoURL = "https://l.example/"},
       "https://l.example/",
       "https://l.example//influxdb",
       "http://127.0.0.1:3000/api/search"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(lumenoBaseURL(tc.cfg), tc.lumeno);
    EXPECT_EQ(influxBaseURL(tc.cfg), tc.influx);
    EXPECT_EQ(grafanaSearchURL(tc.cfg), tc.grafana);
  }
}

}  // namespace
}  // namespace plugin
