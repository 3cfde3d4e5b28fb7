// The host layer through the real binary, launched as Grafana launches it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "devhost/devhost_lib.h"
#include "support.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Checks the plugin process from the outside: its handshake, logs, metrics, exit status and socket
// file, and its answers to gRPC calls. Fixture tests use one running process, plugin_, and build
// requests from settings_, so a test changes settings_ before the call that should see the change.
// The two tests without the fixture start the binary themselves, because one needs a parent that
// dies and the other an environment the plugin refuses. The helpers read evidence that no reply
// carries: the file system, one metric sample, and a process state in /proc.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The value of the first sample of `name` whose labels include `label` (e.g. `event="created"`),
// or -1 when there is none.
double sample(const std::string& text, const std::string& name, const std::string& label) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read: end becomes the text size, and pos then passes
    // it and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The brace right after the name stops a longer metric name with the same prefix from
    // matching. It also skips comment lines and samples without labels.
    if (line.rfind(name + "{", 0) == 0 && line.find(label) != std::string::npos) {
      // The value follows the last space, so a line ending in `{event="created"} 2` yields 2.
      // Searching from the right matters because a label value may itself contain spaces.
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return -1;
}

// Adds nothing of its own; plugin_, settings_ and call() come from the base fixture, and the tests
// get their suite name from this class.
class hostE2E : public testsupport::pluginTest {};

TEST_F(hostE2E, HandshakeLineAndNothingElseOnStdout) {
  // regex_match needs the whole line to fit, so extra text before or after the five fields fails
  // the test. Group 1 captures the socket path, which must be absolute and end in "plugin" and
  // digits.
  static const std::regex form(R"(1\|2\|unix\|(/[^|]*/plugin[0-9]+)\|grpc\|)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(plugin_->hs().line, m, form)) << plugin_->hs().line;
  EXPECT_TRUE(exists(m[1].str()));

  // Calls that log, fail and answer still write nothing to stdout.
  call("GET", "version");
  call("GET", "no-such-path");
  ASSERT_TRUE(plugin_->collectMetrics().ok());
  // Stopping comes before the stdout check so that anything printed on the way out is counted too.
  EXPECT_EQ(plugin_->stop().code, 0);
  EXPECT_THAT(plugin_->stdoutAfterHandshake(), IsEmpty());
}

TEST_F(hostE2E, LogsItsVersionOnceAndStampsItIntoPluginJSON) {
  // The line may trail the handshake by a moment.
  std::string err;
  // Polls up to 100 times at 10 ms, about one second in all. The text starts empty, so there is at
  // least one sleep and one read.
  for (int i = 0; i < 100 && err.find("plugin started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    err = plugin_->stderrText();
  }
  std::smatch m;
  // `[^\n]*` keeps the match within one log line, and the closing brace after the version makes it
  // the last field. Group 1 accepts digits and dots, so a version with a suffix would not match.
  static const std::regex line(
      R"re(\{"@level":"info","@message":"plugin started",[^\n]*"version":"([0-9.]+)"\})re");
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  const std::string version = m[1].str();
  // The search resumes just behind the first match, so a second start message anywhere later in
  // stderr is found.
  EXPECT_EQ(err.find("plugin started", m.position(0) + m.length(0)), std::string::npos)
      << "logged once";
  const std::string json = testsupport::readFile(testsupport::binaryDir() + "/plugin.json");
  // The version is taken from the log instead of written out here, so this compares the binary
  // with the plugin.json beside it and holds for any release number.
  EXPECT_THAT(json, HasSubstr("\"version\": \"" + version + "\""));
  EXPECT_THAT(json, Not(HasSubstr("\"updated\": \"2025-01-01\"")));
}

TEST_F(hostE2E, VersionRoute) {
  // The second query carries its own version=9, which must not show up in the answer: both rounds
  // expect the same body.
  for (const char* query : {"", "x=1&version=9"}) {
    SCOPED_TRACE(query);
    devhost::resourceResult r = call("GET", "version", query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.body, "{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"1.0.0\"}\n");
    EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  }

  // A context with app settings only: empty id and version.
  pluginv2::CallResourceRequest bare;
  // Setting one field through the mutable accessors creates the nested app settings message, so
  // the context is present while its id and version keep the protobuf default, an empty string.
  bare.mutable_plugincontext()->mutable_appinstancesettings()->set_lastupdatedms(1);
  bare.set_path("version");
  bare.set_method("GET");
  bare.set_url("version");
  auto r = plugin_->callResource(bare);
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->body, "{\"id\":\"\",\"version\":\"\"}\n");

  // No plugin context at all: no instance can be had.
  bare.clear_plugincontext();
  // The same request without its context fails as a call, so there is an error text to check and
  // no HTTP-like status or body.
  r = plugin_->callResource(bare);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().text(), HasSubstr("app instance settings cannot be nil"));
}

TEST_F(hostE2E, WrongMethodsAndUnknownPaths) {
  // Lower-case "get" is in the list because method names are compared exactly; it is refused just
  // like POST.
  for (const char* method : {"POST", "PUT", "HEAD", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    devhost::resourceResult r = call(method, "version");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n");
  }
  // Mostly near misses of real routes: a trailing slash, other letter case or an empty path must
  // not be corrected or redirected, so each one ends in the same plain-text 404.
  for (const char* path : {"", "nope", "version/", "v2/search/", "v2/open-search/", "search/",
                           "open-search/", "VERSION"}) {
    SCOPED_TRACE(path);
    devhost::resourceResult r = call("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(r.headers["X-Content-Type-Options"], std::vector<std::string>{"nosniff"});
  }
}

TEST_F(hostE2E, HealthAndMetrics) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = devhost::makePluginContext(settings_);
  auto h = plugin_->checkHealth(req);
  ASSERT_TRUE(h.ok()) << h.err().text();
  EXPECT_EQ(h->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(h->message(), "ok");
  EXPECT_TRUE(h->jsondetails().empty());

  call("GET", "version");
  // No route serves this path. It has to be counted under the shared label "unmatched", checked
  // below, so this call is what makes that sample appear.
  call("GET", "elsewhere");
  auto m = plugin_->collectMetrics();
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_THAT(*m, HasSubstr("process_resident_memory_bytes"));
  EXPECT_THAT(*m, HasSubstr("route=\"/version\""));
  EXPECT_THAT(*m, HasSubstr("route=\"unmatched\""));
}

TEST_F(hostE2E, SettingsChangeMakesANewInstanceAndDisposesTheOld) {
  // The first call creates an instance. The changed settings make the second call create another
  // and dispose of the first, and the third call repeats the same settings and must reuse the
  // second instance. That gives 2 created and 1 disposed; without reuse the counts would be 3 and
  // 2.
  call("GET", "version");
  settings_.lastUpdatedMS = 2;
  settings_.jsonData = "{\"devMode\":true}";
  call("GET", "version");
  call("GET", "version");
  auto m = plugin_->collectMetrics();
  ASSERT_TRUE(m.ok());
  // sample() returns -1 for a missing counter, so an absent metric fails here instead of passing
  // as zero.
  EXPECT_EQ(sample(*m, "lumeno_app_instances_total", "event=\"created\""), 2) << *m;
  EXPECT_EQ(sample(*m, "lumeno_app_instances_total", "event=\"disposed\""), 1) << *m;
}

TEST_F(hostE2E, StopsOnShutdownOrSigtermAndIgnoresSigint) {
  // The path is copied now because it is checked after the process has gone.
  const std::string socket = plugin_->hs().address;
  plugin_->signal(SIGINT);
  EXPECT_EQ(call("GET", "version").status, 200);  // still serving
  // A zero timeout only looks at the process without waiting. The call answered just before gave
  // the signal time to take effect.
  EXPECT_FALSE(plugin_->waitExit(0ms));

  ASSERT_FALSE(plugin_->shutdown());
  auto st = plugin_->waitExit(2s);
  ASSERT_TRUE(st) << "still running 2 s after Shutdown";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(exists(socket));

  // The first process has exited, so SIGTERM needs a fresh one. It must meet the same terms as
  // Shutdown: exit code 0 within two seconds and no socket file left.
  auto again = testsupport::launchPlugin();
  ASSERT_TRUE(again.ok()) << again.err().text();
  const std::string socket2 = (*again)->hs().address;
  (*again)->signal(SIGTERM);
  st = (*again)->waitExit(2s);
  ASSERT_TRUE(st) << "still running 2 s after SIGTERM";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(exists(socket2));
}

// Accepts connections on a loopback port and never answers: an upstream that hangs.
class silentUpstream {
 public:
  silentUpstream() {
    const testsupport::loopbackListener listener = testsupport::listenOnLoopback(16);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~silentUpstream() {
    // conn_ stays -1 until accept() succeeds, so a test that fails before the plugin connects
    // closes just the listener.
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits up to `timeout` for the plugin to connect.
  bool accept(std::chrono::milliseconds timeout) {
    // Polling first puts a limit on the wait; a plain accept on a quiet listener would block the
    // test forever.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    // Close-on-exec keeps this connection out of any process started later, which could otherwise
    // hold it open.
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Waits up to `timeout` for the plugin to close the connection (reading what it sent).
  bool closedWithin(std::chrono::milliseconds timeout) {
    // The end time is fixed once and the remainder worked out each round, so a peer that keeps
    // sending cannot stretch the wait beyond the timeout.
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      ssize_t n = ::read(conn_, buf, sizeof buf);
      // Zero means an orderly close and a negative result an error such as a reset; both count as
      // closed. Request bytes still in the buffer are read and dropped first, since the end shows
      // up only behind them.
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// "/v2/search" fetches the caller's dashboards from Grafana, so a call can be cancelled while its
// upstream request is open.
TEST_F(hostE2E, CancelledCallAbortsTheUpstreamRequest) {
  silentUpstream grafana;
  settings_.jsonData = testsupport::grafanaPortSettings(grafana.port());
  pluginv2::CallResourceRequest req = devhost::resourceRequest(
      settings_, "POST", "v2/search", "", {{"Content-Type", {"application/json"}}},
      "{\"type\":\"service\",\"labels\":[\"web\"]}");

  // Uses a stub on the plugin's channel instead of callResource because cancelling needs the
  // ClientContext in hand.
  auto stub = pluginv2::Resource::NewStub(plugin_->channel());
  grpc::ClientContext ctx;
  auto reader = stub->CallResource(&ctx, req);
  // The cancel must wait until the upstream connection exists; cancelling earlier would leave
  // nothing to abort and prove nothing.
  ASSERT_TRUE(grafana.accept(10s)) << "the search never reached the upstream";
  ctx.TryCancel();
  pluginv2::CallResourceResponse msg;
  // Read returns false once the stream has ended. Any messages have to be drained before Finish
  // can report the final status.
  while (reader->Read(&msg)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(grafana.closedWithin(2s)) << "the upstream request outlived the cancelled call";
  EXPECT_EQ(call("GET", "version").status, 200);  // the plugin is fine afterwards
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::string stat;
  {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return true;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    stat.assign(buf, n);
  }
  // The process name stands in parentheses and may contain spaces or parentheses itself, so the
  // last one is the reliable mark. In `42 (a) b) Z 1` the state is two characters after it: Z.
  size_t paren = stat.rfind(')');
  // Text too short to hold a state counts as ended, like a missing file.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

TEST(hostOrphan, PluginStopsWhenItsHostDiesWithoutStoppingIt) {
  // A stand-in host: a shell that starts the plugin with Grafana's environment and waits. The
  // plugin's stdout (the handshake) and the shell's "pid" line come through one pipe.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("grafana_plugin_type=datasource");
  env.emplace_back("PLUGIN_PROTOCOL_VERSIONS=2");
  std::vector<char*> envp;
  // The pointers are taken after env has its final size: a vector that grows moves its strings,
  // which would leave earlier pointers dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string binary = testsupport::pluginBinary();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int devnull = ::open("/dev/null", O_WRONLY);
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  // The shell receives the binary's path as $0, so the path needs no quoting inside the script. It
  // runs the plugin in the background, prints its pid from $! and waits. The strings and the
  // pointer array were built before the fork, which leaves the child little to do but redirect and
  // exec.
  if (host == 0) {
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    ::close(out[0]);
    ::execle("/bin/sh", "sh", "-c", "\"$0\" & echo \"pid $!\"; wait", binary.c_str(), nullptr,
             envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(devnull);

  std::string text;
  pid_t plugin = 0;
  std::string socket;
  static const std::regex pidLine(R"(pid (\d+)\n)");
  static const std::regex handshakeLine(R"(1\|2\|unix\|([^|]*)\|grpc\|\n)");
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // Both values are needed and their order is not fixed, since the shell and the plugin write to
  // the pipe independently.
  while ((plugin == 0 || socket.empty()) && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{out[0], POLLIN, 0};
    // The short poll brings the loop back to its deadline check even when nothing is written.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Text is accumulated because a line may be split between reads. Both patterns demand the
    // newline, so half of `pid 1234` is never taken for a smaller pid.
    text.append(buf, static_cast<size_t>(n));
    std::smatch m;
    if (std::regex_search(text, m, pidLine)) plugin = std::stoi(m[1].str());
    if (std::regex_search(text, m, handshakeLine)) socket = m[1].str();
  }
  ASSERT_NE(plugin, 0) << text;
  ASSERT_FALSE(socket.empty()) << text;
  EXPECT_TRUE(exists(socket));

  ::kill(host, SIGKILL);  // the host dies; nobody calls Shutdown
  ::waitpid(host, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended(plugin) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ::close(out[0]);
  if (!ended(plugin)) ::kill(plugin, SIGKILL);
  ASSERT_TRUE(ended(plugin)) << "the plugin outlived its host";
  EXPECT_FALSE(exists(socket)) << "the socket file was left behind";
}

TEST(hostStartup, RefusesToRunWithoutGrafana) {
  // Each case alters one variable, so a refusal can be traced to that variable. The list "1,3"
  // names protocols but leaves out 2.
  struct {
    const char* name;
    devhost::envChanges env;
  } cases[] = {
      {"no cookie", {{"grafana_plugin_type", std::nullopt}}},
      {"wrong cookie", {{"grafana_plugin_type", "app"}}},
      {"no protocol 2", {{"PLUGIN_PROTOCOL_VERSIONS", "1,3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devhost::runResult r = devhost::runToExit(testsupport::pluginBinary(), c.env, 10s);
    ASSERT_TRUE(r.status) << "did not exit";
    EXPECT_TRUE(r.status->exited);
    EXPECT_EQ(r.status->code, 1);
    // A host reads stdout for the handshake, so a refused start must leave it empty and give its
    // reason on stderr.
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(r.err, Not(IsEmpty()));
  }
}

}  // namespace
