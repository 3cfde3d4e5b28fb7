#include <absl/synchronization/notification.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "controller.grpc.pb.h"
#include "health.grpc.pb.h"
#include "host/async.h"
#include "host/plugin_server.h"
#include "host/send_buffer.h"
#include "support.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Answers with what it saw, or waits for cancellation on path "wait".
class echoInstance final : public instance {
 public:
  // Both references point into the fixture, which therefore has to outlive the server and its
  // instances.
  echoInstance(absl::Notification& entered, std::atomic<int>& cancelledCalls)
      : entered_(entered), cancelled_(cancelledCalls) {}

  task<base::error> callResource(const context& ctx, const callResourceRequest& req,
                                 callResourceSender& sender) override {
    if (req.path == "wait") {
      if (!entered_.HasBeenNotified()) entered_.Notify();
      co_await untilDone(ctx);  // holds no thread meanwhile
      // Counted only after the wait has ended, so a test can tell that the handler itself resumed
      // and not merely that the client saw an end.
      cancelled_++;
      co_return base::error();
    }
    if (req.path == "fail") co_return base::newError("handler gave up");
    if (req.path == "send-twice") {
      // Runs where the call arrived, so the first message can only go out once it returns.
      callResourceResponse first;
      first.status = 200;
      if (!sender.send(first)) co_return base::newError("first send failed");
      // A second send that succeeded would end the call with OK, so the test can tell the two
      // outcomes apart by the status.
      co_return sender.send(first) ? base::error() : base::newError("second send refused");
    }
    if (req.path == "parts-on-pool" || req.path == "parts-here") {
      // Sends three parts and tells, in the last, where it went on after each part went out.
      if (req.path == "parts-on-pool") co_await resumeOnPool{};
      std::string where;
      for (int i = 0; i < 3; ++i) {
        callResourceResponse part;
        part.status = 200;
        part.body = std::string(256 * 1024, static_cast<char>('a' + i));
        // The handler is suspended until the part is dealt with. What follows runs wherever
        // sendPart resumed it, and that is the place noted in where.
        if (!co_await sender.sendPart(std::move(part))) co_return base::newError("send failed");
        where += workerPool::cpu().runsHere() ? "pool;" : "other;";
      }
      callResourceResponse last;
      // On the pool this is "pool;pool;pool;". It is sent as the fourth message, so the client can
      // read it behind the three large bodies.
      last.body = where;
      const bool sent = co_await sender.sendPart(std::move(last));
      co_return sent ? base::error() : base::newError("send failed");
    }
    callResourceResponse msg;
    // Not the usual 200, so the client can see that the handler's own status came across.
    msg.status = 202;
    msg.headers["X-Seen-Method"] = {req.method};
    const pluginContext* pc = ctx.plugin();
    // The fields are joined with bars into one string, so a single comparison covers them. The
    // body goes in as its size, which keeps the answer small even for a request of 10 MiB.
    std::string seen = req.path + "|" + req.url + "|" + std::to_string(req.body.size());
    if (pc) {
      seen += "|" + pc->pluginID + "|" + std::to_string(pc->orgID) + "|" + pc->pluginVersion;
      if (pc->user) seen += "|" + pc->user->login + "|" + pc->user->role;
      // at() throws when there is no "pw" entry, so a request that reaches this point with a
      // plugin context needs one; pluginCtx sets it.
      seen +=
          "|" + pc->appSettings->jsonData + "|" + pc->appSettings->decryptedSecureJSONData.at("pw");
    }
    msg.body = seen;
    co_return sender.send(msg) ? base::error() : base::newError("send failed");
  }
  checkHealthResult checkHealth(const context&) override { return {healthStatus::ok, "ok", ""}; }
  void dispose() override {}

 private:
  absl::Notification& entered_;
  std::atomic<int>& cancelled_;
};

class pluginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pluginServerOptions opts;
    opts.socketDir = ::testing::TempDir();
    if (!opts.socketDir.empty() && opts.socketDir.back() == '/') opts.socketDir.pop_back();
    auto s = pluginServer::start(
        "ostrand-lumenodeck-app",
        [this](const context&,
               const appInstanceSettings& settings) -> base::result<std::unique_ptr<instance>> {
          if (settings.jsonData == "broken") return base::newError("failed to create HTTP client");
          // As std::thread throws when a task limit leaves no thread to start.
          if (settings.jsonData == "no-thread")
            throw std::system_error(EAGAIN, std::generic_category());
          return std::unique_ptr<instance>(new echoInstance(entered_, cancelled_));
        },
        opts);
    ASSERT_TRUE(s.ok()) << s.err().text();
    server_ = std::move(s).value();
    channel_ =
        grpc::CreateChannel("unix:" + server_->socketPath(), grpc::InsecureChannelCredentials());
  }

  // The values reappear in the text echoInstance answers with, so a change here must be made in
  // the expected strings too. The JSON can be replaced, for instance by "broken" to make the
  // factory fail.
  static pluginv2::PluginContext pluginCtx(const std::string& json = "{\"a\":1}") {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("ostrand-lumenodeck-app");
    pc.set_pluginversion("1.0.0");
    pc.mutable_user()->set_login("alice");
    pc.mutable_user()->set_role("Editor");
    pc.mutable_appinstancesettings()->set_jsondata(json);
    pc.mutable_appinstancesettings()->set_lastupdatedms(5);
    (*pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata())["pw"] = "secret";
    return pc;
  }

  // The order of these members matters. They are destroyed from the last to the first: the
  // channel, then the server, and only then the count and the notification its instances refer to.
  absl::Notification entered_;
  std::atomic<int> cancelled_{0};
  std::unique_ptr<pluginServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(pluginServerTest, SocketNameAndPlace) {
  std::string dir = ::testing::TempDir();
  EXPECT_THAT(server_->socketPath(),
              StartsWith(dir.back() == '/' ? dir + "plugin" : dir + "/plugin"));
  // Searched from the end, because the directory may contain "plugin" as well; 6 is the length of
  // that word.
  std::string tail = server_->socketPath().substr(server_->socketPath().rfind("plugin") + 6);
  EXPECT_FALSE(tail.empty());
  EXPECT_EQ(tail.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(exists(server_->socketPath()));
}

// The server's end of each connection is an accepted socket named by the server's path and not
// listening; the client's end in this same process is unnamed.
std::vector<int> acceptedSocketsOf(const std::string& path) {
  std::vector<int> out;
  // Lists this process's open descriptors, which include the server's, as it runs in the same
  // process.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Leaves out "." and ".." as well as the descriptor opendir itself holds, which is about to be
    // closed.
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    // Zeroed, so that an unnamed socket leaves an empty path, which does not equal the server's.
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int listening = 1;
    socklen_t optLen = sizeof listening;
    // Descriptors that are not sockets drop out at getsockname, other sockets by family or path,
    // and the server's listening socket by SO_ACCEPTCONN.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sun_family != AF_UNIX || path != addr.sun_path ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || listening) {
      continue;
    }
    out.push_back(fd);
  }
  closedir(d);
  return out;
}

TEST_F(pluginServerTest, AcceptedConnectionsGetTheLargerSendBuffer) {
  grpc::ClientContext ctx;
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  // Called to make the channel connect. Only the call's own status matters, since the request has
  // no settings and the health result is not looked at.
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, &resp).ok());

  // The kernel caps a request at net.core.wmem_max and doubles what it grants.
  long cap = serverSendBufferBytes;
  // If the file cannot be read, cap keeps the requested size. With a request of 1000 and a cap of
  // 400, want would be 2 * 400 = 800.
  std::ifstream("/proc/sys/net/core/wmem_max") >> cap;
  int want = 2 * static_cast<int>(std::min<long>(cap, serverSendBufferBytes));

  std::vector<int> fds = acceptedSocketsOf(server_->socketPath());
  // One channel to one address uses one connection, so exactly one accepted socket is expected.
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(sendBufferOf(fds[0]), want);
}

TEST_F(pluginServerTest, CallResourceCarriesTheCallBothWays) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginCtx();
  req.set_path("v2/search");
  req.set_method("POST");
  req.set_url("v2/search?q=1");
  req.set_body(std::string(10 * 1024 * 1024, 'x'));  // above gRPC's 4 MiB default

  // A ClientContext serves a single call, so each call in these tests has its own.
  grpc::ClientContext ctx;
  auto reader = stub->CallResource(&ctx, req);
  std::vector<pluginv2::CallResourceResponse> got;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) got.push_back(msg);
  // Finish comes after Read has returned false; it gives the status the server ended the stream
  // with.
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code(), 202);
  EXPECT_EQ(got[0].headers().at("X-Seen-Method").values(0), "POST");
  // 10485760 is 10 * 1024 * 1024, the size of the body sent, so the request arrived whole.
  EXPECT_EQ(got[0].body(),
            "v2/search|v2/search?q=1|10485760|ostrand-lumenodeck-app|1|1.0.0|"
            "alice|Editor|{\"a\":1}|secret");
}

// A handler that runs on the worker pool goes on there after each part it sends, so a large
// answer is never rendered on the threads that receive calls; one that runs where the call
// arrived stays off the pool.
TEST_F(pluginServerTest, AnswerInPartsGoesOnWhereItsHandlerRuns) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  for (const auto& [path, want] : {std::pair{"parts-on-pool", "pool;pool;pool;"},
                                   std::pair{"parts-here", "other;other;other;"}}) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pluginCtx();
    req.set_path(path);
    grpc::ClientContext ctx;
    auto reader = stub->CallResource(&ctx, req);
    std::string body;
    pluginv2::CallResourceResponse msg;
    int parts = 0;
    while (reader->Read(&msg)) {
      ++parts;
      body += msg.body();
    }
    grpc::Status st = reader->Finish();
    ASSERT_TRUE(st.ok()) << path << ": " << st.error_message();
    // Three large parts and the closing one that tells where they were sent from.
    EXPECT_EQ(parts, 4) << path;
    // For the pool path this is 786432 + 15 = 786447 bytes, for the other 786432 + 18 = 786450.
    // Checked before substr, which throws if the start lies past the end.
    ASSERT_EQ(body.size(), 3 * 256 * 1024 + std::string(want).size()) << path;
    EXPECT_EQ(body.substr(3 * 256 * 1024), want) << path;
  }
}

TEST_F(pluginServerTest, ErrorsReachTheCaller) {
  auto resource = pluginv2::Resource::NewStub(channel_);
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel_);
  struct {
    const char* name;
    bool withContext;
    std::string json;
    std::string path;
    const char* want;
    bool healthToo;  // the health check reports the same failure
  } cases[] = {
      {"no settings", false, "", "x", "app instance settings cannot be nil", true},
      {"factory error", true, "broken", "x", "failed to create HTTP client", true},
      // Before any instance of these settings' version is made and kept.
      {"factory throws", true, "no-thread", "x", "Resource temporarily unavailable", false},
      {"handler error", true, "{}", "fail", "handler gave up", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::CallResourceRequest req;
    if (c.withContext) *req.mutable_plugincontext() = pluginCtx(c.json);
    req.set_path(c.path);
    grpc::ClientContext ctx;
    auto reader = resource->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.want);

    if (!c.healthToo) continue;
    pluginv2::CheckHealthRequest hreq;
    if (c.withContext) *hreq.mutable_plugincontext() = pluginCtx(c.json);
    pluginv2::CheckHealthResponse hresp;
    grpc::ClientContext hctx;
    ASSERT_TRUE(diagnostics->CheckHealth(&hctx, hreq, &hresp).ok());
    EXPECT_EQ(hresp.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(hresp.message(), c.want);
  }
}

// Resource calls are read from their bytes by the server itself: a request that is not a
// CallResourceRequest ends that call with an error, and the next call is served.
TEST_F(pluginServerTest, UnreadableResourceRequestEndsOnlyThatCall) {
  // The generated stub can send only well-formed messages; the generic one sends the bytes as they
  // are.
  grpc::GenericStub generic(channel_);
  const std::string garbage = "\x0a\xff\xff\xff\xff\x0f";  // a field longer than the message
  grpc::Slice slice(garbage);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  grpc::ClientContext ctx;
  absl::Notification done;
  grpc::Status st;
  generic.UnaryCall(&ctx, "/pluginv2.Resource/CallResource", grpc::StubOptions(), &req, &resp,
                    [&](grpc::Status s) {
                      // Set before Notify, because the waiting thread reads st as soon as it is
                      // released.
                      st = std::move(s);
                      done.Notify();
                    });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Differs from the UNKNOWN that handler errors give, so the failure came from reading the
  // request.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();

  auto stub = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest ok;
  *ok.mutable_plugincontext() = pluginCtx();
  ok.set_path("again");
  grpc::ClientContext ctx2;
  // Uses the same channel, so it also shows that the bad request left the connection usable.
  auto reader = stub->CallResource(&ctx2, ok);
  pluginv2::CallResourceResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.code(), 202);
  while (reader->Read(&msg)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(pluginServerTest, DiagnosticsAndHealth) {
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = pluginCtx();
  pluginv2::CheckHealthResponse hresp;
  grpc::ClientContext c1;
  ASSERT_TRUE(diagnostics->CheckHealth(&c1, hreq, &hresp).ok());
  EXPECT_EQ(hresp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(hresp.message(), "ok");

  pluginv2::CollectMetricsResponse mresp;
  grpc::ClientContext c2;
  // The request is empty: metrics belong to the process and need no plugin context or instance.
  ASSERT_TRUE(diagnostics->CollectMetrics(&c2, {}, &mresp).ok());
  EXPECT_THAT(mresp.metrics().prometheus(), HasSubstr("lumeno_grpc_server_handled_total"));

  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::health::v1::HealthCheckRequest req;
  // The health service is asked by name, and the server has to know this one.
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::ClientContext c3;
  ASSERT_TRUE(health->Check(&c3, req, &resp).ok());
  EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
}

// A caller that gives up, by cancelling or by its deadline, ends the handler's context at once,
// not at the server's stop.
TEST_F(pluginServerTest, CallerGivingUpCancelsTheHandlerContext) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "by deadline" : "by cancelling");
    // The count runs on through both rounds, so each compares with its own start.
    const int before = cancelled_;
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pluginCtx();
    req.set_path("wait");
    grpc::ClientContext ctx;
    if (byDeadline) ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    auto reader = stub->CallResource(&ctx, req);
    // Holds back only the cancelling round. The notification is not reset, so the second round
    // passes at once and relies on Read to block until the deadline.
    ASSERT_TRUE(entered_.WaitForNotificationWithTimeout(absl::Seconds(10)));
    if (!byDeadline) ctx.TryCancel();
    pluginv2::CallResourceResponse msg;
    // The waiting handler sends no message, so Read returns false only when the call ends.
    EXPECT_FALSE(reader->Read(&msg));
    EXPECT_EQ(reader->Finish().error_code(),
              byDeadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    // The handler sees its context done and returns.
    for (int i = 0; i < 500 && cancelled_ == before; ++i) std::this_thread::sleep_for(20ms);
    // The client may see the end before the handler resumes, hence the polling above, at most 500
    // * 20 ms = 10 s. The server is still running at this point, so the increase comes from the
    // caller giving up.
    EXPECT_EQ(cancelled_, before + 1);
  }
  EXPECT_TRUE(server_->stop());
}

// A handler cannot wait for its own first message on the thread that writes it: the second
// message is refused instead of stopping the server.
TEST_F(pluginServerTest, SecondBlockingSendOnTheServingThreadIsRefused) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginCtx();
  req.set_path("send-twice");
  grpc::ClientContext ctx;
  // Should the handler ever block, the call ends with DEADLINE_EXCEEDED and the test fails instead
  // of hanging.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto reader = stub->CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
  }
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "second send refused");
}

// Many calls at once, answered in parts, waiting, or given up by their callers halfway, then a
// stop while some still run: every handler ends and every caller gets an end.
TEST_F(pluginServerTest, CallsCutShortInEveryStateEndCleanly) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  constexpr int perKind = 12;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // Runs on a thread of its own for each caller. The stub and the atomic count are shared, while
  // request, context and reader belong to the call.
  auto call = [&](const char* path, bool leaveEarly) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pluginCtx();
    req.set_path(path);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto reader = stub->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    if (leaveEarly) {
      // One message is read first, so the cancellation falls in the middle of the answer.
      reader->Read(&msg);
      ctx.TryCancel();
    }
    while (reader->Read(&msg)) {
    }
    grpc::Status st = reader->Finish();
    // Cancelled and stopped calls end with another status, so this counts only answers read to
    // their end.
    if (st.ok()) answered++;
  };
  for (int i = 0; i < perKind; ++i) {
    // Even numbers leave early: of 12 calls, 6 stay. The two kinds of answer in parts together
    // give the 12 that answered must reach.
    callers.emplace_back(call, "parts-on-pool", i % 2 == 0);
    callers.emplace_back(call, "parts-here", i % 2 == 0);
    callers.emplace_back(call, "wait", false);
  }
  ASSERT_TRUE(entered_.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Let the parts run out before the stop; the waiting calls are still held.
  for (int i = 0; i < 200 && answered < perKind; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server_->stop());
  // Joined after the stop, because the callers of "wait" return only when their calls are ended.
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, perKind);  // the parts calls whose callers stayed
  // Only handlers on "wait" add to this count; the calls in parts that were cut short do not.
  EXPECT_EQ(cancelled_, perKind);
  EXPECT_FALSE(exists(server_->socketPath()));
}

TEST_F(pluginServerTest, StopCancelsCallsInFlightAndRemovesTheSocket) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginCtx();
  req.set_path("wait");
  grpc::ClientContext ctx;
  auto reader = stub->CallResource(&ctx, req);
  ASSERT_TRUE(entered_.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Ask for the stop the way Grafana does.
  auto controller = plugin::GRPCController::NewStub(channel_);
  // Serves as both request and response, as the message has no content to keep apart.
  plugin::Empty empty;
  grpc::ClientContext sctx;
  ASSERT_TRUE(controller->Shutdown(&sctx, empty, &empty).ok());
  // Returns once the Shutdown call has been noted; the stopping itself is left to stop() below.
  server_->waitForStopRequest();

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->stop());
  // The held call has no deadline and its handler would wait without end, so a quick stop means
  // its context was cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(exists(server_->socketPath()));
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
  }
  // Read only after the stop: the client still gets a proper end of its stream, with an error
  // status.
  EXPECT_FALSE(reader->Finish().ok());
  EXPECT_EQ(cancelled_, 1);
}

// Run in a process of its own: a server started, then stopped when a task limit leaves it no
// thread to start.
void stopWithoutAThreadToSpare() {
  if (!testsupport::becomeNobody(testsupport::tasksOfUser(testsupport::nobodyUID) + 64)) {
    std::_Exit(10);
  }
  char dir[] = "/tmp/lumeno-stop-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::_Exit(11);
  pluginServerOptions opts;
  opts.socketDir = dir;
  auto s = pluginServer::start(
      "ostrand-lumenodeck-app",
      [](const context&, const appInstanceSettings&) -> base::result<std::unique_ptr<instance>> {
        return base::newError("no instance here");
      },
      opts);
  if (!s.ok()) std::_Exit(12);
  if (!testsupport::becomeNobody(0)) std::_Exit(13);
  (*s)->stop(100ms, 100ms);
  ::rmdir(dir);
  std::_Exit(0);
}

TEST(pluginServer, StopsWithoutAThreadToSpare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user that a task limit binds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWithoutAThreadToSpare(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace host
