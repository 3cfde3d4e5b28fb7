// Soak: the plugin binary under minutes of mixed load, driven the way Grafana drives it (the
// go-plugin handshake, then gRPC on the announced unix socket), with loopback fakes of Grafana,
// the analytics server and InfluxDB that answer after a delay. A tool run by hand, not a test.
//
//   build/release/soak [--callers 300] [--minutes 10 | --seconds S] [--delay-ms 200]
//                      [--settings-every 40] [--storm-seconds 30] [--storm-max-ms 300]
//                      [--window-seconds 60] [--idle-seconds 5] [--users 8]
//                      [--dashboards 300] [--plugin PATH] [--env NAME=VALUE]...
//
// Phases:
//   1. launch, one call of every request in the mix (warm-up), idle, then the "before" look at
//      the process;
//   2. the load: `callers` threads, each calling in a loop a request drawn from a weighted mix
//      of every route (/version, health check, metrics, /v2/search, /v2/open-search with texts
//      of every length and with types lists, the legacy /search and /open-search, and requests
//      answered 4xx), as `users` different users; every `settings-every` seconds Grafana hands
//      over a new settings version, as it does when an admin saves the app's settings; beside
//      them, through the storm too, a probe, a process of its own, calls /version every 20 ms
//      on its own connection;
//   3. the storm: as many callers, each giving up every call after a random 1..storm-max-ms,
//      half by a deadline, half by cancelling; it starts with a new settings version, so that
//      calls are given up while cache loads and upstream requests are on their way;
//   4. idle, the "after" look at the process, one more call of every request, Grafana's stop.
//
// A call has failed when gRPC answers with an error, or the answer is not the one the request
// expects (its HTTP status, "ok" for the health check). Storm calls that end cancelled or past
// their deadline are given up, not failed.
//
// The legacy routes ask Grafana at 127.0.0.1:3000 only. The fake Grafana listens there when the
// port is free (and then also serves the other routes); when it is taken the legacy routes are
// left out, with a note. A network namespace of its own keeps the port private:
//   unshare -n sh -c 'ip link set lo up && exec nice -n 5 build/release/soak'
//
// Output: a progress line per window, a summary table, and last one JSON line {"soak":{...}}.
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/json_writer.h"
#include "bench_support.h"
#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "support.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}
double secondsSince(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// The machine's load average over the last minute.
double machineLoad() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// This process's CPU time, user + system.
double ownCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// --- options -------------------------------------------------------------------------------

struct options {
  int callers = 300;
  double seconds = 600;
  int delayMS = 200;
  double settingsEvery = 40;
  double stormSeconds = 30;
  int stormMaxMS = 300;
  double windowSeconds = 60;
  double idleSeconds = 5;
  int users = 8;
  int dashboards = 300;
  std::string plugin;
  devhost::envChanges env;  // for the plugin, on top of Grafana's
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--callers N] [--minutes M | --seconds S] [--delay-ms D]\n"
               "            [--settings-every S] [--storm-seconds S] [--storm-max-ms MS]\n"
               "            [--window-seconds S] [--idle-seconds S] [--users N]\n"
               "            [--dashboards N] [--plugin PATH] [--env NAME=VALUE]...\n",
               why);
  std::exit(2);
}

options parseOptions(int argc, char** argv) {
  options o;
  o.plugin = testsupport::binaryDir() + "/gpx_lumenodeck";
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage(("no value for " + name).c_str());
    const char* v = argv[i + 1];
    char* end = nullptr;
    const double n = std::strtod(v, &end);
    const bool number = end != v && *end == '\0' && n >= 0;
    if (name == "--plugin") {
      o.plugin = v;
      continue;
    }
    if (name == "--env") {
      const char* eq = std::strchr(v, '=');
      if (eq == nullptr) usage("--env takes NAME=VALUE");
      o.env.emplace_back(std::string(v, eq), std::string(eq + 1));
      continue;
    }
    if (!number) usage(("not a number: " + name + " " + v).c_str());
    if (name == "--callers")
      o.callers = static_cast<int>(n);
    else if (name == "--minutes")
      o.seconds = n * 60;
    else if (name == "--seconds")
      o.seconds = n;
    else if (name == "--delay-ms")
      o.delayMS = static_cast<int>(n);
    else if (name == "--settings-every")
      o.settingsEvery = n;
    else if (name == "--storm-seconds")
      o.stormSeconds = n;
    else if (name == "--storm-max-ms")
      o.stormMaxMS = static_cast<int>(n);
    else if (name == "--window-seconds")
      o.windowSeconds = n;
    else if (name == "--idle-seconds")
      o.idleSeconds = n;
    else if (name == "--users")
      o.users = static_cast<int>(n);
    else if (name == "--dashboards")
      o.dashboards = static_cast<int>(n);
    else
      usage(("unknown option " + name).c_str());
  }
  if (o.callers < 1 || o.users < 1 || o.stormMaxMS < 1 || o.windowSeconds <= 0 ||
      o.settingsEvery <= 0) {
    usage("callers, users, storm-max-ms, window-seconds and settings-every must be positive");
  }
  return o;
}

// --- the request mix -----------------------------------------------------------------------

enum route {
  rVersion,
  rHealth,
  rMetrics,
  rSearch,
  rOpenSearch,
  rV1Search,
  rV1OpenSearch,
  r4xx,
  routeCount
};
const char* const routeNames[routeCount] = {
    "/version",         "health check",          "metrics",    "/v2/search", "/v2/open-search",
    "/search (legacy)", "/open-search (legacy)", "4xx answers"};
// Share of the load's calls, in percent.
const int routeWeights[routeCount] = {22, 8, 3, 20, 30, 7, 5, 5};

struct resourceCase {
  const char* method;
  const char* path;
  const char* query;
  const char* body;
  int expect;
};

const resourceCase versionCases[] = {{"GET", "version", "", "", 200},
                                     {"GET", "version", "x=1", "", 200}};

const resourceCase searchCases[] = {
    {"POST", "v2/search", "", R"({"type":"service","labels":["webshop"]})", 200},
    {"POST", "v2/search", "", R"({"type":"service","labels":["webshop","db",""]})", 200},
    {"POST", "v2/search", "",
     R"({"type":"protocol","labels":[{"transport":"tcp","protocol":"http"}],"dashboardUIDs":["all"]})",
     200},
    {"POST", "v2/search", "", R"({"type":"ip","labels":["10.0.0.1","10.0.0.2"]})", 200},
    {"POST", "v2/search", "",
     R"({"type":"location","labels":["web-dc"],"dashboardUIDs":["uid-1","uid-6","all"]})", 200},
    {"POST", "v2/search", "", R"({"type":"monitoring_point","labels":["mp-web"]})", 200},
};

// Texts of every length, one-character ones included, with and without types lists.
const resourceCase openSearchCases[] = {
    {"POST", "v2/open-search", "", R"({"text":"web"})", 200},
    {"POST", "v2/open-search", "", R"({"text":"w"})", 200},
    {"POST", "v2/open-search", "", R"({"text":"4"})", 200},
    {"POST", "v2/open-search", "", R"({"text":"3","types":{"list":["protocol"]}})", 200},
    {"POST", "v2/open-search", "",
     R"({"text":"8","types":{"list":["protocol","ip"],"logical":"or"}})", 200},
    {"POST", "v2/open-search", "", R"({"text":"d","types":{"list":["service","location"]}})", 200},
    {"POST", "v2/open-search", "", R"({"text":"10.1.2.3"})", 200},
    {"POST", "v2/open-search", "", R"({"text":"","favorite":true})", 200},
    {"POST", "v2/open-search", "", R"({"text":"overview 1","types":{"list":["title"]}})", 200},
    {"POST", "v2/open-search", "",
     R"({"text":"mp","types":{"list":["monitoring_point"],"logical":"OR"}})", 200},
    {"POST", "v2/open-search", "", R"({"text":"http","types":{"list":["protocol","service"]}})",
     200},
    {"POST", "v2/open-search", "", R"({"text":"é"})", 200},
    {"POST", "v2/open-search", "",
     R"({"text":"N","favorite":true,"types":{"list":["title","ip"]}})", 200},
    {"POST", "v2/open-search", "", R"({"text":"web-api db webshop","types":{"list":[]}})", 200},
};

const resourceCase v1SearchCases[] = {
    {"GET", "search", "service=web", "", 200},
    {"GET", "search", "protocol=tcp.http", "", 200},
    {"GET", "search", "title=net", "", 200},
    {"GET", "search", "query=overview", "", 200},
    {"GET", "search", "starred=true", "", 200},
    {"GET", "search", "location=New%20York", "", 200},
    {"GET", "search", "", "", 200},
};

const resourceCase v1OpenSearchCases[] = {
    {"GET", "open-search", "ip=10.1.2.3", "", 200},
    {"GET", "open-search", "query=web", "", 200},
    {"GET", "open-search", "title=LOC", "", 200},
    {"GET", "open-search", "service=web&starred=true", "", 200},
    {"GET", "open-search", "protocol=dns", "", 200},
};

const resourceCase errorCases[] = {
    {"POST", "version", "", "", 405},
    {"GET", "v2/search", "", "", 405},
    {"GET", "nowhere", "", "", 404},
    {"GET", "version/", "", "", 404},
    {"POST", "v2/open-search", "", R"({"text":"web","types":{"list":["Title"]}})", 400},
    {"POST", "v2/open-search", "", R"({"text":"web","types":{"logical":"and"}})", 400},
    {"POST", "v2/search", "", R"({"type":"title","labels":["x"]})", 400},
    {"POST", "v2/search", "", R"({"type":"protocol","labels":[{"transport":"tcp"}]})", 400},
    {"POST", "v2/open-search", "", R"({"text":)", 400},
};

struct caseList {
  const resourceCase* cases;
  size_t n;
};
template <size_t N>
caseList listOf(const resourceCase (&a)[N]) {
  return {a, N};
}

caseList casesOf(route r) {
  switch (r) {
    case rVersion:
      return listOf(versionCases);
    case rSearch:
      return listOf(searchCases);
    case rOpenSearch:
      return listOf(openSearchCases);
    case rV1Search:
      return listOf(v1SearchCases);
    case rV1OpenSearch:
      return listOf(v1OpenSearchCases);
    case r4xx:
      return listOf(errorCases);
    default:
      return {nullptr, 0};
  }
}

// --- settings versions ---------------------------------------------------------------------

// The settings Grafana hands over with each call: one set per user, all of the current version.
// A new version changes the update time (as a save in Grafana does) and one setting.
class settingsBoard {
 public:
  settingsBoard(devhost::hostSettings base, int users) : base_(std::move(base)), users_(users) {
    publish(1);
  }

  std::shared_ptr<const std::vector<devhost::hostSettings>> current() const {
    absl::ReaderMutexLock l(&mu_);
    return current_;
  }
  long versions() const {
    absl::ReaderMutexLock l(&mu_);
    return version_;
  }
  void next() {
    long v;
    {
      absl::ReaderMutexLock l(&mu_);
      v = version_ + 1;
    }
    publish(v);
  }

 private:
  void publish(long version) {
    auto all = std::make_shared<std::vector<devhost::hostSettings>>();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int u = 0; u < users_; ++u) {
      devhost::hostSettings s = base_;
      s.lastUpdatedMS = now + version;  // strictly newer even within one millisecond
      // {"devMode":...} with one more member that alternates between versions.
      s.jsonData.insert(1, "\"maxResponseMB\":" + std::to_string(version % 2 ? 32 : 48) + ",");
      s.userLogin = "soak-user-" + std::to_string(u);
      s.userName = "Soak User " + std::to_string(u);
      s.userEmail = "soak" + std::to_string(u) + "@example.com";
      s.userRole = u % 3 == 0 ? "Admin" : "Viewer";
      all->push_back(std::move(s));
    }
    absl::MutexLock l(&mu_);
    current_ = std::move(all);
    version_ = version;
  }

  const devhost::hostSettings base_;
  const int users_;
  mutable absl::Mutex mu_;
  std::shared_ptr<const std::vector<devhost::hostSettings>> current_ ABSL_GUARDED_BY(mu_);
  long version_ ABSL_GUARDED_BY(mu_) = 0;
};

// --- calls ---------------------------------------------------------------------------------

struct stubs {
  std::unique_ptr<pluginv2::Resource::Stub> resource;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics;
};

// What went wrong with a call, or "" when it answered as expected.
std::string grpcError(const grpc::Status& st) {
  return "rpc error: code = " + std::to_string(static_cast<int>(st.error_code())) +
         " desc = " + st.error_message();
}

constexpr auto callDeadline = 60s;

// Sends `req` and reads the answer; "" when it came with status `expect`. `*bytes` gets the size
// of the answer's body.
std::string sendResource(pluginv2::Resource::Stub& stub, const pluginv2::CallResourceRequest& req,
                         std::chrono::seconds deadline, int expect, size_t* bytes) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  auto reader = stub.CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  int messages = 0;
  int code = 0;
  std::string head;  // the start of the body, for the report
  while (reader->Read(&msg)) {
    if (messages++ == 0) code = msg.code();
    if (head.size() < 160) head += msg.body().substr(0, 160 - head.size());
    *bytes += msg.body().size();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return grpcError(st);
  if (messages == 0) return "no answer message";
  if (code != expect) {
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return "HTTP " + std::to_string(code) + " (expected " + std::to_string(expect) + "): " + head;
  }
  return "";
}

std::string callResource(const stubs& s, const devhost::hostSettings& settings,
                         const resourceCase& c, size_t* bytes) {
  const auto req = devhost::resourceRequest(settings, c.method, c.path, c.query, {}, c.body);
  return sendResource(*s.resource, req, callDeadline, c.expect, bytes);
}

std::string checkHealth(const stubs& s, const devhost::hostSettings& settings) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = devhost::makePluginContext(settings);
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + callDeadline);
  grpc::Status st = s.diagnostics->CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return grpcError(st);
  if (resp.status() != pluginv2::CheckHealthResponse::OK || resp.message() != "ok") {
    return "health " + std::to_string(resp.status()) + " " + resp.message();
  }
  return "";
}

std::string collectMetrics(const stubs& s, const devhost::hostSettings& settings, size_t* bytes) {
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = devhost::makePluginContext(settings);
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + callDeadline);
  grpc::Status st = s.diagnostics->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return grpcError(st);
  *bytes = resp.metrics().prometheus().size();
  if (resp.metrics().prometheus().find("process_resident_memory_bytes") == std::string::npos) {
    return "metrics without process_resident_memory_bytes";
  }
  return "";
}

// One call of route `r` (`c`: the request of a resource route); "" when it answered as expected.
// `*bytes` gets the size of the answer's body (the metrics text for metrics).
std::string callOnce(const stubs& s, const devhost::hostSettings& settings, route r,
                     const resourceCase* c, size_t* bytes) {
  *bytes = 0;
  switch (r) {
    case rHealth:
      return checkHealth(s, settings);
    case rMetrics:
      return collectMetrics(s, settings, bytes);
    default:
      return callResource(s, settings, *c, bytes);
  }
}

// A resource call that the caller gives up on: by its deadline, or by cancelling it.
class givenUpCall final : public grpc::ClientReadReactor<pluginv2::CallResourceResponse> {
 public:
  givenUpCall(pluginv2::Resource::Stub& stub, pluginv2::CallResourceRequest req,
              std::optional<std::chrono::milliseconds> deadline)
      : req_(std::move(req)) {
    if (deadline) ctx_.set_deadline(std::chrono::system_clock::now() + *deadline);
    stub.async()->CallResource(&ctx_, &req_, this);
    StartRead(&msg_);
    StartCall();
  }

  // Waits up to `d` for the end; true when it ended.
  bool waitFor(std::chrono::milliseconds d) {
    return done_.WaitForNotificationWithTimeout(absl::FromChrono(d));
  }
  void cancel() { ctx_.TryCancel(); }
  // Waits for the end: the status, and the HTTP code when an answer came (0 otherwise).
  std::pair<grpc::Status, int> result() {
    done_.WaitForNotification();
    return {status_, code_};
  }
  // The start of the answer's body; call after result().
  const std::string& head() const { return head_; }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (messages_++ == 0) code_ = msg_.code();
    if (head_.size() < 160) head_ += msg_.body().substr(0, 160 - head_.size());
    StartRead(&msg_);
  }
  void OnDone(const grpc::Status& s) override {
    status_ = s;
    done_.Notify();
  }

 private:
  grpc::ClientContext ctx_;
  pluginv2::CallResourceRequest req_;
  pluginv2::CallResourceResponse msg_;
  // Written on gRPC's threads, one callback at a time, and read after done_.
  int messages_ = 0;
  int code_ = 0;
  std::string head_;
  grpc::Status status_;
  absl::Notification done_;
};

// --- what the callers record ---------------------------------------------------------------

struct callerRecord {
  std::vector<float> latency[routeCount];  // ms
  long failed[routeCount] = {};
  double bytes[routeCount] = {};                            // answer bodies
  std::vector<std::pair<uint32_t, float>> versionByWindow;  // (window, ms)
};

class failureBook {
 public:
  void add(const std::string& phase, route r, const std::string& what) {
    absl::MutexLock l(&mu_);
    ++byKind_[phase + " | " + routeNames[r] + " | " + what.substr(0, 240)];
  }
  std::map<std::string, long> all() const {
    absl::MutexLock l(&mu_);
    return byKind_;
  }

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, long> byKind_ ABSL_GUARDED_BY(mu_);
};

// Counts the plugin's Warn and Error log lines per phase, with their messages.
class logTally {
 public:
  void phase(const std::string& p) {
    absl::MutexLock l(&mu_);
    phase_ = p;
  }
  void line(const std::string& l) {
    const bool error = l.find(R"("@level":"error")") != std::string::npos;
    const bool warn = !error && l.find(R"("@level":"warn")") != std::string::npos;
    if (!error && !warn) return;
    std::string message;
    const size_t at = l.find(R"("@message":")");
    if (at != std::string::npos) {
      const size_t from = at + 12;
      message = l.substr(from, l.find('"', from) - from);
    }
    absl::MutexLock lock(&mu_);
    ++counts_[phase_ + " | " + (error ? "error" : "warn") + " | " + message];
  }
  std::map<std::string, long> all() const {
    absl::MutexLock l(&mu_);
    return counts_;
  }

 private:
  mutable absl::Mutex mu_;
  std::string phase_ ABSL_GUARDED_BY(mu_) = "start";
  std::map<std::string, long> counts_ ABSL_GUARDED_BY(mu_);
};

struct percentiles {
  long n = 0;
  double p50 = 0, p99 = 0, max = 0;
};
percentiles percentilesOf(std::vector<float> v) {
  percentiles p;
  p.n = static_cast<long>(v.size());
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return static_cast<double>(v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)]);
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// Per window of the load: the worst the process looked in it (sampled each second).
struct windowLook {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
};

// --- the probe: /version from a process of its own ------------------------------------------

// The load's callers are 300 threads of this process on a machine they saturate together with
// the plugin, so the latency they see includes their own wait for a CPU (and for gRPC's poller,
// which every thread of a process shares). The probe measures what the plugin itself takes: a
// process of its own, one thread that sleeps between calls, its own connection to the plugin.
//
// It runs as `soak --probe-child TARGET INTERVAL_MS`. On its standard input come the requests to
// send, each as a decimal length, a newline and the serialized CallResourceRequest (a new one with
// each settings version); it calls with the latest one every INTERVAL_MS, and prints a line
// "<milliseconds> <1 answered as expected | 0 not>" per call. It ends when its input closes.
constexpr const char* probeFlag = "--probe-child";
constexpr int probeIntervalMS = 20;

int probeChild(const std::string& target, int intervalMS) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
    std::fprintf(stderr, "soak probe: failed to connect to the plugin at %s\n", target.c_str());
    return 1;
  }
  auto stub = pluginv2::Resource::NewStub(channel);
  absl::Mutex mu;
  std::shared_ptr<const pluginv2::CallResourceRequest> current;  // guarded by mu
  bool inputOpen = true;                                         // guarded by mu
  std::thread reader([&] {
    for (;;) {
      size_t n = 0;
      if (std::scanf("%zu", &n) != 1 || std::getchar() != '\n') break;
      std::string bytes(n, '\0');
      if (std::fread(bytes.data(), 1, n, stdin) != n) break;
      auto req = std::make_shared<pluginv2::CallResourceRequest>();
      if (!req->ParseFromString(bytes)) break;
      absl::MutexLock l(&mu);
      current = std::move(req);
    }
    absl::MutexLock l(&mu);
    inputOpen = false;
  });
  auto next = clk::now();
  for (;;) {
    std::shared_ptr<const pluginv2::CallResourceRequest> req;
    {
      absl::MutexLock l(&mu);
      if (!inputOpen) break;
      req = current;
    }
    if (req) {
      const auto t0 = clk::now();
      size_t bytes = 0;
      const bool ok = sendResource(*stub, *req, 10s, 200, &bytes).empty();
      std::printf("%.3f %d\n", msSince(t0), ok ? 1 : 0);
      std::fflush(stdout);
    }
    next += std::chrono::milliseconds(intervalMS);
    const auto now = clk::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  reader.join();
  return 0;
}

// The parent's side: starts the probe, hands it requests, and sorts its lines into windows of
// the load by the time each call started.
class versionProbe {
 public:
  versionProbe(const std::string& target, int intervalMS, size_t windows, double windowSeconds)
      : windowSeconds_(windowSeconds), windows_(windows) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = "/proc/self/exe", flag = probeFlag, interval = std::to_string(intervalMS);
    std::string t = target;
    char* argv[] = {self.data(), flag.data(), t.data(), interval.data(), nullptr};
    const int rc = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return;
    }
    fromChild_ = ::fdopen(out[0], "r");
    if (fromChild_ == nullptr) {
      ::close(in[1]);
      ::close(out[0]);
      ::kill(pid_, SIGKILL);
      ::waitpid(std::exchange(pid_, -1), nullptr, 0);
      return;
    }
    started_ = true;
    toChild_ = in[1];
    start_ = clk::now();
    reader_ = std::thread([this] { readLines(); });
  }
  ~versionProbe() { stop(); }

  bool started() const { return started_; }

  // Hands the probe the request to send from now on. A probe that has ended is left alone (this
  // process ignores SIGPIPE for it).
  void send(const pluginv2::CallResourceRequest& req) {
    if (toChild_ < 0) return;
    const std::string bytes = req.SerializeAsString();
    const std::string frame = std::to_string(bytes.size()) + "\n" + bytes;
    for (size_t off = 0; off < frame.size();) {
      const ssize_t n = ::write(toChild_, frame.data() + off, frame.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Ends the probe: its input closes, it finishes the call in flight and exits.
  void stop() {
    if (toChild_ >= 0) ::close(std::exchange(toChild_, -1));
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(std::exchange(pid_, -1), &st, 0);
    }
  }

  std::vector<std::vector<float>> byWindow() const {
    absl::MutexLock l(&mu_);
    return byWindow_;
  }
  // Calls that started after the last window of the load: the storm.
  std::vector<float> afterLoad() const {
    absl::MutexLock l(&mu_);
    return afterLoad_;
  }
  long failed() const {
    absl::MutexLock l(&mu_);
    return failed_;
  }

 private:
  void readLines() {
    double ms = 0;
    int ok = 0;
    while (std::fscanf(fromChild_, "%lf %d", &ms, &ok) == 2) {
      const double startedAt = secondsSince(start_) - ms / 1000;
      const auto w = static_cast<size_t>(std::max(0.0, startedAt) / windowSeconds_);
      absl::MutexLock l(&mu_);
      if (!ok) ++failed_;
      (w < windows_ ? byWindow_[w] : afterLoad_).push_back(static_cast<float>(ms));
    }
    std::fclose(fromChild_);
  }

  const double windowSeconds_;
  const size_t windows_;
  bool started_ = false;
  pid_t pid_ = -1;
  int toChild_ = -1;
  FILE* fromChild_ = nullptr;
  clk::time_point start_;
  std::thread reader_;
  mutable absl::Mutex mu_;
  std::vector<std::vector<float>> byWindow_ ABSL_GUARDED_BY(mu_) =
      std::vector<std::vector<float>>(windows_);
  std::vector<float> afterLoad_ ABSL_GUARDED_BY(mu_);
  long failed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], probeFlag) == 0) {
    return probeChild(argv[2], std::atoi(argv[3]));
  }
  const options opt = parseOptions(argc, argv);
  const auto delay = std::chrono::milliseconds(opt.delayMS);

  // Upstreams: each delayed answer holds a thread of its fake, so give them plenty.
  const size_t fakeThreads = static_cast<size_t>(std::max(64, 2 * opt.callers));
  fakes::upstream grafana(fakeThreads);
  fakes::upstream lumeno(fakeThreads);
  grafana.keepRequests(false);
  lumeno.keepRequests(false);
  bool legacy = true;
  if (base::error err = grafana.start(3000)) {
    legacy = false;
    std::printf(
        "note: %s; the legacy routes (/search, /open-search) are left out, since they "
        "ask Grafana only at 127.0.0.1:3000\n",
        err.text().c_str());
  }
  std::unique_ptr<fakes::upstream> grafanaElsewhere;
  fakes::upstream* g = &grafana;
  if (!legacy) {
    grafanaElsewhere = std::make_unique<fakes::upstream>(fakeThreads);
    grafanaElsewhere->keepRequests(false);
    if (base::error err = grafanaElsewhere->start()) {
      std::fprintf(stderr, "soak: %s\n", err.text().c_str());
      return 1;
    }
    g = grafanaElsewhere.get();
  }
  if (base::error err = lumeno.start()) {
    std::fprintf(stderr, "soak: %s\n", err.text().c_str());
    return 1;
  }
  g->respond("/api/search", 200, bench::demoDashboards(opt.dashboards));
  bench::serveAnalytics(lumeno);
  // Application ports that one-character texts select several of, so that a protocol search
  // starts several transport look-ups (every statement gets this answer).
  lumeno.respond("/influxdb/query", 200,
                 R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["key","value"],)"
                 R"("values":[["k","80"],["k","443"],["k","8080"],["k","8443"],["k","53"],)"
                 R"(["k","5353"],["k","123"],["k","3306"],["k","5432"],["k","6379"],)"
                 R"(["k","9090"],["k","3000"]]}]}]})");
  g->delay(delay);
  lumeno.delay(delay);

  devhost::hostSettings base = bench::devSettings(g->port(), lumeno);
  base.jsonData.insert(1, R"("lumenoUser":"soak",)");
  base.secureJSONData["lumenoPassword"] = "soak-secret";
  settingsBoard board(base, opt.users);

  logTally logs;
  devhost::launchOptions lo;
  lo.binary = opt.plugin;
  lo.env = opt.env;
  lo.handshakeTimeout = std::chrono::seconds(60);  // room for a wrapper such as a heap profiler
  lo.onStderrLine = [&logs](const std::string& line) { logs.line(line); };
  auto launched = devhost::pluginProcess::launch(lo);
  if (!launched.ok()) {
    std::fprintf(stderr, "soak: launch failed: %s\n", launched.err().text().c_str());
    return 1;
  }
  std::unique_ptr<devhost::pluginProcess> plugin = std::move(launched).value();
  const pid_t pid = plugin->pid();
  const bench::processStats atLaunch = bench::readProcess(pid);

  stubs st{pluginv2::Resource::NewStub(plugin->channel()),
           pluginv2::Diagnostics::NewStub(plugin->channel())};

  std::vector<route> routes;  // the routes in use
  for (int r = 0; r < routeCount; ++r) {
    if (!legacy && (r == rV1Search || r == rV1OpenSearch)) continue;
    routes.push_back(static_cast<route>(r));
  }
  failureBook failures;

  // Every request once, sequentially: all must answer as expected.
  auto everyRequestOnce = [&](const char* phase) {
    long bad = 0;
    size_t bytes = 0;
    auto settings = board.current();
    for (route r : routes) {
      caseList cl = casesOf(r);
      for (size_t i = 0; i < std::max<size_t>(cl.n, 1); ++i) {
        std::string what = callOnce(st, (*settings)[i % settings->size()], r,
                                    cl.n ? &cl.cases[i] : nullptr, &bytes);
        if (!what.empty()) {
          ++bad;
          failures.add(phase, r, what);
        }
      }
    }
    return bad;
  };

  std::printf(
      "soak: %d callers for %.0f s, upstreams answering after %d ms, %d users, a new "
      "settings version every %.0f s, then a %.0f s storm of calls given up after "
      "1..%d ms; legacy routes %s\n",
      opt.callers, opt.seconds, opt.delayMS, opt.users, opt.settingsEvery, opt.stormSeconds,
      opt.stormMaxMS, legacy ? "included" : "left out");
  std::fflush(stdout);

  // 1. Warm-up, idle, the "before" look.
  logs.phase("warm-up");
  const long warmupFailed = everyRequestOnce("warm-up");
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.idleSeconds));
  const bench::processStats before = bench::readProcess(pid);
  const auto threadsBefore = bench::threadNames(pid);

  // 2. The load.
  logs.phase("load");
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<long> answerBytes{0};  // bodies of every answer so far, for the progress lines
  std::atomic<long> failedCalls{0};
  std::vector<callerRecord> records(static_cast<size_t>(opt.callers));
  int weightSum = 0;
  for (route r : routes) weightSum += routeWeights[r];
  const size_t windows = static_cast<size_t>(std::ceil(opt.seconds / opt.windowSeconds));
  const std::string target = (plugin->hs().network == "unix" ? "unix:" : "") + plugin->hs().address;
  auto versionRequest = [&board] {
    return devhost::resourceRequest((*board.current())[0], "GET", "version", "", {}, "");
  };
  std::signal(SIGPIPE, SIG_IGN);  // a probe that ended must not end this process
  versionProbe probe(target, probeIntervalMS, std::max<size_t>(windows, 1), opt.windowSeconds);
  if (!probe.started()) std::printf("note: the /version probe did not start\n");
  probe.send(versionRequest());
  const double soakCPUBefore = ownCPUSeconds();
  const auto loadStart = clk::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < opt.callers; ++i) {
    callers.emplace_back([&, i] {
      callerRecord& rec = records[static_cast<size_t>(i)];
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        int pick = static_cast<int>(rng() % static_cast<uint64_t>(weightSum));
        route r = routes.front();
        for (route cand : routes) {
          if (pick < routeWeights[cand]) {
            r = cand;
            break;
          }
          pick -= routeWeights[cand];
        }
        caseList cl = casesOf(r);
        const resourceCase* c = cl.n ? &cl.cases[rng() % cl.n] : nullptr;
        auto settings = board.current();
        const auto& s = (*settings)[rng() % settings->size()];
        const auto t0 = clk::now();
        size_t bytes = 0;
        std::string what = callOnce(st, s, r, c, &bytes);
        rec.bytes[r] += static_cast<double>(bytes);
        answerBytes.fetch_add(static_cast<long>(bytes), std::memory_order_relaxed);
        const float ms = static_cast<float>(msSince(t0));
        rec.latency[r].push_back(ms);
        if (r == rVersion) {
          const auto w = static_cast<uint32_t>(
              std::chrono::duration<double>(t0 - loadStart).count() / opt.windowSeconds);
          rec.versionByWindow.emplace_back(w, ms);
        }
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!what.empty()) {
          ++rec.failed[r];
          failedCalls.fetch_add(1, std::memory_order_relaxed);
          failures.add("load", r, what);
        }
      }
    });
  }

  // Watches the process each second, hands over settings versions, prints progress.
  std::vector<windowLook> looks(std::max<size_t>(windows, 1));
  bench::processStats middle, end;
  bool middleTaken = false;
  long lastCalls = 0;
  long lastBytes = 0;
  double nextSettings = opt.settingsEvery;
  size_t printedWindows = 0;
  for (;;) {
    std::this_thread::sleep_for(1s);
    const double t = secondsSince(loadStart);
    const bench::processStats now = bench::readProcess(pid);
    if (now.rssKiB < 0) {
      std::printf("the plugin process is gone\n");
      break;
    }
    windowLook& wl = looks[std::min(looks.size() - 1, static_cast<size_t>(t / opt.windowSeconds))];
    wl.rssKiB = std::max(wl.rssKiB, now.rssKiB);
    wl.threads = std::max(wl.threads, now.threads);
    wl.fds = std::max(wl.fds, now.fds);
    if (!middleTaken && t >= opt.seconds / 2) {
      middle = now;
      middleTaken = true;
    }
    if (t >= nextSettings && t < opt.seconds) {
      board.next();
      probe.send(versionRequest());
      nextSettings += opt.settingsEvery;
    }
    const size_t done = std::min(looks.size(), static_cast<size_t>(t / opt.windowSeconds));
    if (done > printedWindows || t >= opt.seconds) {
      printedWindows = done;
      const long c = calls.load();
      const long b = answerBytes.load();
      std::printf(
          "[%5.0f s] calls %9ld (%6.0f/s, answers %5.1f MiB/s)  failed %ld  rss %ld KiB  "
          "threads %ld  fds %ld  settings v%ld  machine load %.1f\n",
          t, c, (c - lastCalls) / opt.windowSeconds,
          static_cast<double>(b - lastBytes) / opt.windowSeconds / (1 << 20), failedCalls.load(),
          now.rssKiB, now.threads, now.fds, board.versions(), machineLoad());
      std::fflush(stdout);
      lastCalls = c;
      lastBytes = b;
    }
    if (t >= opt.seconds) {
      end = now;
      break;
    }
  }
  stop = true;
  for (auto& th : callers) th.join();
  const double loadSeconds = secondsSince(loadStart);
  const double soakCPULoad = ownCPUSeconds() - soakCPUBefore;
  const bench::processStats afterLoad = bench::readProcess(pid);

  // 3. The storm.
  logs.phase("storm");
  std::vector<route> stormRoutes = {rOpenSearch, rOpenSearch, rSearch};
  if (legacy) stormRoutes.insert(stormRoutes.end(), {rV1Search, rV1OpenSearch});
  std::atomic<long> stormAnswered{0}, stormCancelled{0}, stormDeadline{0}, stormFailed{0};
  board.next();
  probe.send(versionRequest());
  const auto stormStart = clk::now();
  std::atomic<bool> stormStop{false};
  std::vector<std::thread> stormers;
  for (int i = 0; i < opt.callers; ++i) {
    stormers.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 104729 + 7);
      bool byDeadline = i % 2 == 0;
      while (!stormStop.load(std::memory_order_relaxed)) {
        const route r = stormRoutes[rng() % stormRoutes.size()];
        caseList cl = casesOf(r);
        const resourceCase& c = cl.cases[rng() % cl.n];
        auto settings = board.current();
        const auto& s = (*settings)[rng() % settings->size()];
        const auto giveUp =
            std::chrono::milliseconds(1 + rng() % static_cast<uint64_t>(opt.stormMaxMS));
        auto req = devhost::resourceRequest(s, c.method, c.path, c.query, {}, c.body);
        givenUpCall call(*st.resource, std::move(req),
                         byDeadline ? std::optional(giveUp) : std::nullopt);
        if (!byDeadline && !call.waitFor(giveUp)) call.cancel();
        auto [status, code] = call.result();
        if (status.ok() && code == c.expect) {
          ++stormAnswered;
        } else if (status.error_code() == grpc::StatusCode::CANCELLED && !byDeadline) {
          ++stormCancelled;
        } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && byDeadline) {
          ++stormDeadline;
        } else {
          ++stormFailed;
          std::string what = grpcError(status);
          if (status.ok()) {
            std::string head = call.head();
            while (!head.empty() && head.back() == '\n') head.pop_back();
            what = "HTTP " + std::to_string(code) + " (expected " + std::to_string(c.expect) +
                   ", " + (byDeadline ? "deadline " : "cancel ") + std::to_string(giveUp.count()) +
                   " ms): " + head;
          }
          failures.add("storm", r, what);
        }
        byDeadline = !byDeadline;
      }
    });
  }
  double stormNextSettings = opt.settingsEvery;
  long stormRSSMax = 0;
  while (secondsSince(stormStart) < opt.stormSeconds) {
    std::this_thread::sleep_for(1s);
    const double t = secondsSince(stormStart);
    stormRSSMax = std::max(stormRSSMax, bench::readProcess(pid).rssKiB);
    if (t >= stormNextSettings) {
      board.next();
      probe.send(versionRequest());
      stormNextSettings += opt.settingsEvery;
    }
  }
  stormStop = true;
  for (auto& th : stormers) th.join();
  probe.stop();
  const long stormCalls = stormAnswered + stormCancelled + stormDeadline + stormFailed;
  std::printf(
      "[storm %3.0f s] calls %ld: %ld answered, %ld cancelled, %ld past deadline, "
      "%ld failed; rss max %ld KiB\n",
      secondsSince(stormStart), stormCalls, stormAnswered.load(), stormCancelled.load(),
      stormDeadline.load(), stormFailed.load(), stormRSSMax);
  std::fflush(stdout);

  // 4. Idle, the "after" look, every request once more, Grafana's stop.
  logs.phase("idle");
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.idleSeconds));
  const bench::processStats after = bench::readProcess(pid);
  const auto threadsAfter = bench::threadNames(pid);
  logs.phase("final check");
  const long finalFailed = everyRequestOnce("final check");
  const devhost::exitStatus exit = plugin->stop();
  const bool cleanExit = exit.exited && exit.code == 0;

  // --- the report ------------------------------------------------------------------------------
  std::vector<float> byRoute[routeCount];
  long failedByRoute[routeCount] = {};
  double bytesByRoute[routeCount] = {};
  std::vector<std::vector<float>> versionWindows(looks.size());
  for (auto& rec : records) {
    for (int r = 0; r < routeCount; ++r) {
      byRoute[r].insert(byRoute[r].end(), rec.latency[r].begin(), rec.latency[r].end());
      failedByRoute[r] += rec.failed[r];
      bytesByRoute[r] += rec.bytes[r];
    }
    for (auto [w, ms] : rec.versionByWindow) {
      versionWindows[std::min<size_t>(w, versionWindows.size() - 1)].push_back(ms);
    }
  }
  long totalCalls = 0, loadFailed = 0;
  percentiles perRoute[routeCount];
  std::printf("\n%-24s %10s %8s %10s %10s %10s %12s\n", "route", "calls", "failed", "p50 ms",
              "p99 ms", "max ms", "answer KiB");
  for (route r : routes) {
    perRoute[r] = percentilesOf(std::move(byRoute[r]));
    totalCalls += perRoute[r].n;
    loadFailed += failedByRoute[r];
    std::printf("%-24s %10ld %8ld %10.2f %10.2f %10.1f %12.1f\n", routeNames[r], perRoute[r].n,
                failedByRoute[r], perRoute[r].p50, perRoute[r].p99, perRoute[r].max,
                perRoute[r].n ? bytesByRoute[r] / 1024 / static_cast<double>(perRoute[r].n) : 0);
  }
  std::printf("%-24s %10ld %8ld   (%.0f calls/s over %.0f s)\n", "all", totalCalls, loadFailed,
              totalCalls / loadSeconds, loadSeconds);
  std::printf("%-24s %10ld %8ld   (%ld answered, %ld cancelled, %ld past their deadline)\n",
              "storm", stormCalls, stormFailed.load(), stormAnswered.load(), stormCancelled.load(),
              stormDeadline.load());
  std::printf("%-24s %10s %8ld   (warm-up %ld)\n", "final check", "", finalFailed, warmupFailed);

  std::printf(
      "\n/version per window of %.0f s: from the load's callers, and from the probe (a process "
      "of its own calling every %d ms)\n%-10s %9s %9s %9s %9s  %7s %9s %9s %9s %12s %8s %6s\n",
      opt.windowSeconds, probeIntervalMS, "window", "calls", "p50 ms", "p99 ms", "max ms", "probe",
      "p50 ms", "p99 ms", "max ms", "RSS max KiB", "threads", "fds");
  std::vector<percentiles> versionPerWindow, probePerWindow;
  double worstVersionP99 = 0, worstProbeP99 = 0;
  auto probeWindows = probe.byWindow();
  const long probeFailed = probe.failed();
  for (size_t w = 0; w < looks.size(); ++w) {
    versionPerWindow.push_back(percentilesOf(std::move(versionWindows[w])));
    probePerWindow.push_back(
        percentilesOf(w < probeWindows.size() ? std::move(probeWindows[w]) : std::vector<float>{}));
    const percentiles& p = versionPerWindow.back();
    const percentiles& q = probePerWindow.back();
    worstVersionP99 = std::max(worstVersionP99, p.p99);
    worstProbeP99 = std::max(worstProbeP99, q.p99);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f-%.0f s", w * opt.windowSeconds,
                  std::min(opt.seconds, (w + 1) * opt.windowSeconds));
    std::printf("%-10s %9ld %9.2f %9.2f %9.1f  %7ld %9.2f %9.2f %9.1f %12ld %8ld %6ld\n", label,
                p.n, p.p50, p.p99, p.max, q.n, q.p50, q.p99, q.max, looks[w].rssKiB,
                looks[w].threads, looks[w].fds);
  }
  const percentiles probeStorm = percentilesOf(probe.afterLoad());
  worstProbeP99 = std::max(worstProbeP99, probeStorm.p99);
  std::printf("%-10s %9s %9s %9s %9s  %7ld %9.2f %9.2f %9.1f %12ld\n", "storm", "", "", "", "",
              probeStorm.n, probeStorm.p50, probeStorm.p99, probeStorm.max, stormRSSMax);

  const double drift = middle.rssKiB > 0 ? 100.0 * static_cast<double>(end.rssKiB - middle.rssKiB) /
                                               static_cast<double>(middle.rssKiB)
                                         : 0;
  std::printf("\n%-22s %10s %10s %10s %10s %10s %12s\n", "plugin process", "launch", "before",
              "middle", "end", "storm max", "after idle");
  std::printf("%-22s %10ld %10ld %10ld %10ld %10ld %12ld\n", "RSS KiB", atLaunch.rssKiB,
              before.rssKiB, middle.rssKiB, end.rssKiB, stormRSSMax, after.rssKiB);
  std::printf("%-22s %10ld %10ld %10ld %10ld %10s %12ld\n", "threads", atLaunch.threads,
              before.threads, middle.threads, end.threads, "", after.threads);
  std::printf("%-22s %10ld %10ld %10ld %10ld %10s %12ld\n", "fds", atLaunch.fds, before.fds,
              middle.fds, end.fds, "", after.fds);
  std::printf("%-22s %10.1f %10.1f %10.1f %10.1f %10s %12.1f\n", "CPU seconds", atLaunch.cpuSeconds,
              before.cpuSeconds, middle.cpuSeconds, end.cpuSeconds, "", after.cpuSeconds);
  {
    std::map<std::string, std::pair<int, int>> names;
    for (const auto& [n, k] : threadsBefore) names[n].first = k;
    for (const auto& [n, k] : threadsAfter) names[n].second = k;
    std::printf("threads by name, before -> after idle:");
    for (const auto& [n, k] : names) std::printf("  %s %d->%d", n.c_str(), k.first, k.second);
    std::printf("\n");
  }
  std::printf("this tool's own CPU seconds during the load: %.1f (machine load at the end %.1f)\n",
              soakCPULoad, machineLoad());
  std::printf("settings versions handed over: %ld; RSS after the load, before the storm: %ld KiB\n",
              board.versions(), afterLoad.rssKiB);
  std::printf("plugin stop: %s %d\n", exit.exited ? "exit code" : "killed by signal", exit.code);
  std::printf("upstream requests: Grafana %zu, analytics server %zu, InfluxDB %zu\n",
              g->count("/api/search"),
              lumeno.count("/api/epg_fr/labels/services/") +
                  lumeno.count("/api/epg_fr/labels/locations/") +
                  lumeno.count("/api/epg_fr/monitoring_points/") +
                  lumeno.count("/api/epg_fr/known_tcp_protocols/") +
                  lumeno.count("/api/epg_fr/known_udp_protocols/"),
              lumeno.count("/influxdb/query"));

  const auto failureKinds = failures.all();
  if (!failureKinds.empty()) {
    std::printf("\nfailures (phase | route | what: count)\n");
    for (const auto& [what, n] : failureKinds) std::printf("  %s: %ld\n", what.c_str(), n);
  }
  const auto logKinds = logs.all();
  if (!logKinds.empty()) {
    std::printf("\nplugin Warn and Error log lines (phase | level | message: count)\n");
    for (const auto& [what, n] : logKinds) std::printf("  %s: %ld\n", what.c_str(), n);
  }

  const long allFailed = warmupFailed + loadFailed + probeFailed + stormFailed + finalFailed;
  const bool failOK = allFailed == 0;
  const bool driftOK = std::fabs(drift) < 5.0;
  const bool threadsOK = after.threads <= before.threads;
  const bool fdsOK = after.fds <= before.fds;
  const bool versionOK = worstVersionP99 < 50.0;
  const bool probeOK = probe.started() && probeStorm.n > 0 && worstProbeP99 < 50.0 &&
                       std::all_of(probePerWindow.begin(), probePerWindow.end(),
                                   [](const percentiles& p) { return p.n > 0; });
  auto verdict = [](bool ok) { return ok ? "PASS" : "MISS"; };
  std::printf("\ntargets\n");
  std::printf("  0 failed calls                     %s  (%ld)\n", verdict(failOK), allFailed);
  std::printf("  RSS drift middle -> end < 5 %%      %s  (%+.2f %%: %ld -> %ld KiB)\n",
              verdict(driftOK), drift, middle.rssKiB, end.rssKiB);
  std::string grew;  // thread names with more threads after than before
  for (const auto& [n, k] : threadsAfter) {
    auto it = threadsBefore.find(n);
    const int was = it == threadsBefore.end() ? 0 : it->second;
    if (k > was) grew += (grew.empty() ? "; more: " : ", ") + n + " +" + std::to_string(k - was);
  }
  std::printf("  threads back to idle               %s  (%ld before, %ld after%s)\n",
              verdict(threadsOK), before.threads, after.threads, grew.c_str());
  std::printf("  fds back to idle                   %s  (%ld before, %ld after)\n", verdict(fdsOK),
              before.fds, after.fds);
  std::printf("  /version p99 < 50 ms every window  %s  (worst %.2f ms; from the load's callers)\n",
              verdict(versionOK), worstVersionP99);
  std::printf("  /version p99 < 50 ms every window  %s  (worst %.2f ms; from the probe)\n",
              verdict(probeOK), worstProbeP99);
  std::printf("  plugin stopped cleanly             %s\n", verdict(cleanExit));

  std::string j;
  base::jsonWriter w(j);
  w.beginObject();
  w.key("soak");
  w.beginObject();
  w.key("callers");
  w.int64(opt.callers);
  w.key("seconds");
  w.float64(loadSeconds);
  w.key("delayMS");
  w.int64(opt.delayMS);
  w.key("users");
  w.int64(opt.users);
  w.key("legacyRoutes");
  w.boolean(legacy);
  w.key("routes");
  w.beginObject();
  for (route r : routes) {
    w.key(routeNames[r]);
    w.beginObject();
    w.key("calls");
    w.int64(perRoute[r].n);
    w.key("failed");
    w.int64(failedByRoute[r]);
    w.key("p50ms");
    w.float64(perRoute[r].p50);
    w.key("p99ms");
    w.float64(perRoute[r].p99);
    w.key("maxms");
    w.float64(perRoute[r].max);
    w.key("answerKiB");
    w.float64(perRoute[r].n ? bytesByRoute[r] / 1024 / static_cast<double>(perRoute[r].n) : 0);
    w.endObject();
  }
  w.endObject();
  w.key("storm");
  w.beginObject();
  w.key("calls");
  w.int64(stormCalls);
  w.key("answered");
  w.int64(stormAnswered);
  w.key("cancelled");
  w.int64(stormCancelled);
  w.key("pastDeadline");
  w.int64(stormDeadline);
  w.key("failed");
  w.int64(stormFailed);
  w.endObject();
  w.key("failed");
  w.int64(allFailed);
  w.key("versionP99msByWindow");
  w.beginArray();
  for (const auto& p : versionPerWindow) w.float64(p.p99);
  w.endArray();
  w.key("probeVersionP99msByWindow");
  w.beginArray();
  for (const auto& p : probePerWindow) w.float64(p.p99);
  w.endArray();
  w.key("probeVersionP99msStorm");
  w.float64(probeStorm.p99);
  w.key("probeFailed");
  w.int64(probeFailed);
  w.key("rssKiB");
  w.beginObject();
  w.key("launch");
  w.int64(atLaunch.rssKiB);
  w.key("before");
  w.int64(before.rssKiB);
  w.key("middle");
  w.int64(middle.rssKiB);
  w.key("end");
  w.int64(end.rssKiB);
  w.key("stormMax");
  w.int64(stormRSSMax);
  w.key("after");
  w.int64(after.rssKiB);
  w.endObject();
  w.key("rssDriftPercent");
  w.float64(drift);
  w.key("threads");
  w.beginObject();
  w.key("before");
  w.int64(before.threads);
  w.key("after");
  w.int64(after.threads);
  w.endObject();
  w.key("fds");
  w.beginObject();
  w.key("before");
  w.int64(before.fds);
  w.key("after");
  w.int64(after.fds);
  w.endObject();
  w.key("soakCPUSecondsDuringLoad");
  w.float64(soakCPULoad);
  w.key("pluginCPUSeconds");
  w.float64(after.cpuSeconds);
  w.key("settingsVersions");
  w.int64(board.versions());
  w.key("cleanExit");
  w.boolean(cleanExit);
  w.key("targetsMet");
  w.boolean(failOK && driftOK && threadsOK && fdsOK && versionOK && cleanExit);
  w.endObject();
  w.endObject();
  std::printf("\n%s\n", j.c_str());
  return 0;
}
