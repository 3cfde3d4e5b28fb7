/*
 * Starts the plugin process for each test, sends it resource calls, and builds the settings and
 * expected JSON text those tests use. SetUp fills plugin_, call sends requests through it with the
 * current settings_, and TearDown ends it.
 */
#include "support/e2e.h"

#include "base/json_writer.h"
#include "support.h"

namespace testsupport {

base::result<std::unique_ptr<devhost::pluginProcess>> launchPlugin() {
  devhost::launchOptions o;
  o.binary = pluginBinary();
  o.onStderrLine = [](const std::string&) {};
  return devhost::pluginProcess::launch(o);
}

std::string grafanaPortSettings(int port) {
  return R"({"grafanaPort":")" + std::to_string(port) + R"("})";
}

// Each search restarts at the front, so neither value may contain its own placeholder. "s=%u;n=%v"
// with "a%20b" and "a b" gives "s=a%20b;n=a b".
std::string fillValue(std::string tmpl, const std::string& inLink, const std::string& inJSON) {
  for (size_t p; (p = tmpl.find("%u")) != std::string::npos;) tmpl.replace(p, 2, inLink);
  for (size_t p; (p = tmpl.find("%v")) != std::string::npos;) tmpl.replace(p, 2, inJSON);
  return tmpl;
}

const char* const serviceDetailsResult =
    R"({"uid":"service-details","title":"Service Details",)"
    R"("url":"/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=%u",)"
    R"("type":"scene-db","tags":["search-service"],"isStarred":false,"queryMatchType":"service",)"
    R"("queryMatchValues":{"service":"%v"},"parentTitle":"All Services",)"
    R"("parentUrl":"/graph-engine/a/ostrand-lumenodeck-app/all-services",)"
    R"("description":"Browse service details"})";

std::string errorBody(const std::string& message, const std::string& status) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("message");
  w.string(message);
  w.key("status");
  w.string(status);
  w.endObject();
  return out + "\n";
}

void pluginTest::SetUp() {
  auto p = launchPlugin();
  // A failed launch leaves plugin_ null; GoogleTest then skips the test body.
  ASSERT_TRUE(p.ok()) << p.err().text();
  plugin_ = std::move(p).value();
}

// Members of a derived fixture are destroyed before plugin_, so without this reset the process
// would outlive the fakes it calls.
void pluginTest::TearDown() { plugin_.reset(); }

devhost::resourceResult pluginTest::call(
    const std::string& method, const std::string& path, const std::string& rawQuery,
    const std::map<std::string, std::vector<std::string>>& headers, const std::string& body) {
  auto r = plugin_->callResource(
      devhost::resourceRequest(settings_, method, path, rawQuery, headers, body));
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(r.ok()) << r.err().text();
  return r.ok() ? *r : devhost::resourceResult{};
}

}  // namespace testsupport
