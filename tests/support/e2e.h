// The plugin under test in its own process, for the end-to-end tests: launched through devhost
// as Grafana launches it, called with the settings Grafana would send, and the shapes its
// answers share.
//
// `pluginTest` owns one plugin process for the length of a test. Calls through plugin_ may come
// from many threads; SetUp and settings_ belong to the test's own thread.
//
//   class searchE2E : public testsupport::pluginTest {
//     void SetUp() override {
//       ASSERT_FALSE(grafana_.start());
//       settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
//       pluginTest::SetUp();
//     }
//     fakes::upstream grafana_;
//   };
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/devhost_lib.h"

namespace testsupport {

// Launches the plugin under test (pluginBinary()) with its stderr lines kept (see
// pluginProcess::stderrText) rather than printed.
base::result<std::unique_ptr<devhost::pluginProcess>> launchPlugin();

// App settings that send the plugin's Grafana calls to 127.0.0.1:<port>: {"grafanaPort":"<port>"}.
std::string grafanaPortSettings(int port);

// The body of the plugin's JSON error answers: {"message":...,"status":...} and a newline.
std::string errorBody(const std::string& message, const std::string& status);

// A result template with each "%u" replaced by a label value as it stands in a link and each
// "%v" by the value as it stands in a JSON string.
std::string fillValue(std::string tmpl, const std::string& inLink, const std::string& inJSON);

// The "Service Details" page as a result of a service search: a template for fillValue.
extern const char* const serviceDetailsResult;

// A test with one plugin process, launched in SetUp and stopped in TearDown, before the
// fixture's fakes go. A fixture that starts fakes first does so in its own SetUp and calls
// pluginTest::SetUp() last.
class pluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One resource call with settings_. A call that gets no answer at all fails the test and gives
  // an empty result.
  devhost::resourceResult call(const std::string& method, const std::string& path,
                               const std::string& rawQuery = "",
                               const std::map<std::string, std::vector<std::string>>& headers = {},
                               const std::string& body = "");

  devhost::hostSettings settings_;
  std::unique_ptr<devhost::pluginProcess> plugin_;
};

}  // namespace testsupport
