// devhost serves Grafana's plugin URLs on loopback in front of the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/app_settings.h"
#include "support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.0 exchange; returns the whole answer (status line, headers, body).
std::string httpExchange(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  ::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& target) {
  return httpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string post(int port, const std::string& target, const std::string& body) {
  return httpExchange(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Starts devhost with the plugin on `port` (its stderr to /dev/null) and waits until it
// listens; returns its pid, or -1.
pid_t startDevhost(int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {testsupport::binaryDir() + "/devhost", "--plugin",
                                   testsupport::pluginBinary(), "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// /version's answer for a plugin told `version`.
std::string versionAnswer(const std::string& version) {
  return "{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"" + version + "\"}\n";
}

// The version the build stamped into its plugin.json.
std::string builtVersion() {
  std::smatch m;
  const std::string json = testsupport::readFile(testsupport::binaryDir() + "/plugin.json");
  if (!std::regex_search(json, m, std::regex(R"re("version": "([^"]+)")re"))) return "";
  return m[1].str();
}

void stopDevhost(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(devhost, ServesGrafanaURLsAndStopsOnCtrlC) {
  int port = testsupport::freeLoopbackPort();
  pid_t pid = startDevhost(port);
  ASSERT_GT(pid, 0) << "devhost did not listen on 127.0.0.1:" << port;

  const std::string prefix = "/api/plugins/ostrand-lumenodeck-app";
  std::string version = get(port, prefix + "/resources/version?x=1");
  EXPECT_THAT(version, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(version, HasSubstr("Content-Security-Policy: sandbox"));
  EXPECT_THAT(version, HasSubstr("\r\n\r\n" + versionAnswer(builtVersion())));

  std::string missing = get(port, prefix + "/resources/version/");
  EXPECT_THAT(missing, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(missing, HasSubstr("404 page not found\n"));

  EXPECT_THAT(post(port, prefix + "/resources/version", "{}"), StartsWith("HTTP/1.1 405"));

  std::string health = get(port, prefix + "/health");
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(health, HasSubstr("{\"message\":\"ok\",\"status\":\"OK\"}"));

  std::string metrics = get(port, "/metrics/plugins/ostrand-lumenodeck-app");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(metrics, HasSubstr("route=\"/version\""));

  // Ctrl-C: devhost stops the plugin and exits cleanly.
  ::kill(pid, SIGINT);
  int status = -1;
  bool exited = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "devhost still running after SIGINT";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The settings page saves through devhost as through Grafana: what it sends is merged into
// the stored settings, and the plugin's next call runs with them.
TEST(devhost, SavesSettingsAsGrafanaDoes) {
  struct testCase {
    const char* name;
    const char* body;
    bool ok;
    bool enabled;
    bool pinned;
    const char* jsonData;
    std::map<std::string, std::string> secrets;
  };
  const std::map<std::string, std::string> stored = {{"a", "1"}, {"b", "2"}};
  const testCase cases[] = {
      {"jsonData replaced, secrets kept", R"({"enabled":true,"pinned":true,"jsonData":{"x":1}})",
       true, true, true, R"({"x":1})", stored},
      {"a secret replaced, one cleared, one added",
       R"({"enabled":true,"pinned":false,"jsonData":{},"secureJsonData":{"a":"new","b":"","c":"3"}})",
       true,
       true,
       false,
       "{}",
       {{"a", "new"}, {"c", "3"}}},
      {"enabled and pinned left out are false, jsonData left out is empty", "{}", true, false,
       false, "{}", stored},
      {"not an object", "[1]", false, true, true, R"({"old":true})", stored},
      {"enabled not a boolean", R"({"enabled":"yes","jsonData":{}})", false, true, true,
       R"({"old":true})", stored},
      {"a secret not a string", R"({"secureJsonData":{"a":1}})", false, true, true,
       R"({"old":true})", stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devhost::hostSettings s;
    s.jsonData = R"({"old":true})";
    s.secureJSONData = stored;
    s.lastUpdatedMS = 500;
    bool enabled = true, pinned = true;
    base::error err = devhost::applySettingsUpdate(s, enabled, pinned, c.body, 400);
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(pinned, c.pinned);
    EXPECT_EQ(s.jsonData, c.jsonData);
    EXPECT_EQ(s.secureJSONData, c.secrets);
    // A save is a new settings version even when the clock is behind the last one.
    EXPECT_EQ(s.lastUpdatedMS, c.ok ? 501 : 500);
  }

  int port = testsupport::freeLoopbackPort();
  pid_t pid = startDevhost(
      port, {"--json-data", R"({"grafanaPort":"1"})", "--secure", "lumenoPassword=pw"});
  ASSERT_GT(pid, 0);
  const std::string settings = "/api/plugins/ostrand-lumenodeck-app/settings";
  std::string got = get(port, settings);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(
      bodyOf(got),
      HasSubstr(
          R"("enabled":true,"pinned":true,"jsonData":{"grafanaPort":"1"},"secureJsonFields":{"lumenoPassword":true})"));
  EXPECT_THAT(bodyOf(got), ::testing::Not(HasSubstr("pw")));

  std::string saved = post(
      port, settings,
      R"({"enabled":true,"pinned":false,"jsonData":{"k":"v"},"secureJsonData":{"lumenoPassword":""}})");
  EXPECT_THAT(saved, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(
      bodyOf(get(port, settings)),
      HasSubstr(R"("enabled":true,"pinned":false,"jsonData":{"k":"v"},"secureJsonFields":{}})"));
  EXPECT_THAT(post(port, settings, "nonsense"), StartsWith("HTTP/1.1 400"));

  // The pages: the shell page with the caller in its boot data, for every route of the app.
  for (const char* page : {"/a/ostrand-lumenodeck-app", "/a/ostrand-lumenodeck-app/all-services",
                           "/plugins/ostrand-lumenodeck-app"}) {
    SCOPED_TRACE(page);
    std::string shell = get(port, page);
    if (shell.find("HTTP/1.1 500") != std::string::npos) {
      EXPECT_THAT(shell, HasSubstr("scripts/web build"));  // the front end is not built here
      continue;
    }
    EXPECT_THAT(shell, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(shell, HasSubstr(R"("login":"admin")"));
    EXPECT_THAT(shell, HasSubstr(R"("orgRole":"Admin")"));
  }
  EXPECT_THAT(get(port, "/public/devhost/../../plugin.json"), StartsWith("HTTP/1.1 404"));
  stopDevhost(pid);

  // Only an Admin may save.
  port = testsupport::freeLoopbackPort();
  pid = startDevhost(port, {"--user", "viewer", "--role", "Viewer"});
  ASSERT_GT(pid, 0);
  EXPECT_THAT(post(port, settings, R"({"enabled":true,"pinned":true,"jsonData":{}})"),
              StartsWith("HTTP/1.1 403"));
  stopDevhost(pid);
}

// As Grafana does, devhost tells the plugin the version of its plugin.json (the build's, stamped
// from the project's version), unless a flag or the settings file names another.
TEST(devhost, TellsThePluginThePluginJSONVersion) {
  const std::string built = builtVersion();
  ASSERT_FALSE(built.empty()) << "no version in " << testsupport::binaryDir() << "/plugin.json";
  const std::string dir = ::testing::TempDir();
  const std::string other = dir + "/devhost-plugin.json";
  const std::string settings = dir + "/devhost-settings.json";
  const std::string settingsWithVersion = dir + "/devhost-settings-version.json";
  std::ofstream(other) << R"({"id":"ostrand-lumenodeck-app","info":{"version":"2.3.4"}})";
  std::ofstream(settings) << R"({"orgId":1,"jsonData":{"devMode":true}})";
  std::ofstream(settingsWithVersion) << R"({"pluginVersion":"3.0.0-demo","jsonData":{}})";

  struct testCase {
    const char* name;
    std::vector<std::string> flags;
    std::string version;
  };
  const testCase cases[] = {
      {"the build's plugin.json", {}, built},
      {"a settings file without a version", {"--settings", settings}, built},
      {"--plugin-json", {"--plugin-json", other}, "2.3.4"},
      {"--plugin-version wins", {"--plugin-json", other, "--plugin-version", "5.6.7"}, "5.6.7"},
      {"the settings file's version wins", {"--settings", settingsWithVersion}, "3.0.0-demo"},
      {"a plugin.json without a version", {"--plugin-json", settings}, "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = testsupport::freeLoopbackPort();
    pid_t pid = startDevhost(port, c.flags);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(bodyOf(get(port, "/api/plugins/ostrand-lumenodeck-app/resources/version")),
              versionAnswer(c.version));
    stopDevhost(pid);
  }
}

}  // namespace
