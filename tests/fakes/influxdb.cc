/*
 * Provides two databases for tests: a real influxd run as a child process, and an in-process stub
 * that answers "/query" through a handler function. The real one starts in a temporary directory
 * with its own config; once start succeeds, seed loads the demo files through write, which creates
 * the database through exec. The stub's acceptor thread gives each connection a detached thread,
 * which records the statement, waits for the set delay and calls the handler. These threads share
 * state under one mutex, and the stub's destructor waits for them before that state goes away.
 */
#include "fakes/influxdb.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "support.h"

namespace fakes {

std::string seedFile(const std::string& db) {
  return testsupport::sourceDir() + "/scripts/demo-seed.d/" + db + ".lp";
}

bool influxdb::available() { return ::access(binary, X_OK) == 0; }

struct influxdb::impl {
  std::string dir;
  int port = 0;
  // Stays at -1 until a child runs and goes back to -1 once start has reaped one that exited
  // early, so the destructor signals its own child or none.
  pid_t pid = -1;
};

influxdb::influxdb() : impl_(std::make_unique<impl>()) {}

influxdb::~influxdb() {
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGTERM);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 200 && !exited; ++i) {  // at most 10 s
      if (::waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
        exited = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!exited) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &status, 0);
    }
  }
  // Comes after the child has ended, so that it can't write to the directory while it is being
  // removed.
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

base::error influxdb::start() {
  char tmpl[] = "/tmp/lumeno-influxdb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::newError("influxdb: cannot make a temp dir");
  // Kept at once, so the destructor removes the directory even when a later step fails.
  impl_->dir = tmpl;
  impl_->port = testsupport::freeLoopbackPort();
  const int rpcPort = testsupport::freeLoopbackPort();
  if (impl_->port == 0 || rpcPort == 0) return base::newError("influxdb: no free port");

  const std::string& d = impl_->dir;
  const std::string config = d + "/influxdb.conf";
  {
    // The inner block closes the stream, so the config is written out before influxd is started.
    std::ofstream f(config);
    f << "reporting-disabled = true\n"
      << "bind-address = \"127.0.0.1:" << rpcPort << "\"\n"
      << "[meta]\n  dir = \"" << d << "/meta\"\n"
      << "[data]\n  dir = \"" << d << "/data\"\n  wal-dir = \"" << d << "/wal\"\n"
      << "  query-log-enabled = false\n"
      << "[monitor]\n  store-enabled = false\n"
      << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << impl_->port << "\"\n"
      << "  auth-enabled = false\n  log-enabled = false\n"
      << "[logging]\n  level = \"error\"\n"
      << "[continuous_queries]\n  enabled = false\n"
      << "[subscriber]\n  enabled = false\n"
      << "[[graphite]]\n  enabled = false\n"
      << "[[udp]]\n  enabled = false\n";
    if (!f) return base::newError("influxdb: cannot write " + config);
  }
  const std::string logPath = d + "/influxd.log";
  pid_t pid = ::fork();
  if (pid < 0) return base::newError("influxdb: fork failed");
  // The child sends both its output streams to the log file. If exec fails it leaves through
  // _exit, without running the parent's exit handlers, and the wait loop below reports it as an
  // early exit.
  if (pid == 0) {
    FILE* out = std::freopen(logPath.c_str(), "w", stdout);
    (void)out;
    ::dup2(1, 2);
    ::execl(binary, binary, "-config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  impl_->pid = pid;

  httplib::Client client("127.0.0.1", impl_->port);
  client.set_connection_timeout(std::chrono::seconds(1));
  for (int i = 0; i < 600; ++i) {  // at most 60 s
    auto res = client.Get("/ping");
    if (res && res->status == 204) return {};
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped here, so its pid may be reused; -1 keeps the destructor from
      // signalling another process.
      impl_->pid = -1;
      return base::newError("influxdb: influxd exited early; see " + logPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::newError("influxdb: no answer on /ping within 60 s");
}

int influxdb::port() const { return impl_->port; }

std::string influxdb::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

base::error influxdb::exec(const std::string& statement) {
  httplib::Client client("127.0.0.1", impl_->port);
  httplib::Params params{{"q", statement}};
  auto res = client.Post("/query", params);
  if (!res) return base::newError("influxdb: no answer to " + statement);
  // InfluxDB can report a failed statement inside a 200 answer, so the body is searched too.
  if (res->status != 200 || res->body.find("\"error\"") != std::string::npos) {
    return base::newError("influxdb: " + statement + ": " + res->body);
  }
  return {};
}

base::error influxdb::write(const std::string& db, const std::string& lines) {
  // Creating a database that exists already is not an error in InfluxDB, so write can be called
  // again for the same db.
  if (base::error err = exec("CREATE DATABASE " + db)) return err;
  httplib::Client client("127.0.0.1", impl_->port);
  auto res = client.Post(("/write?db=" + base::queryEscape(db)).c_str(), lines, "text/plain");
  if (!res) return base::newError("influxdb: no answer to write");
  if (res->status != 204) return base::newError("influxdb: write: " + res->body);
  return {};
}

base::error influxdb::seed() {
  for (const std::string db : {"flows", "tcp"}) {
    std::string lines;
    // readFile failures arrive as exceptions; callers of seed get them as a base::error like the
    // others.
    try {
      lines = testsupport::readFile(seedFile(db));
    } catch (const std::exception& e) {
      return base::newError(e.what());
    }
    // Comment lines are for people; the write API wants points only.
    std::string points;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      points += line + "\n";
    }
    if (base::error err = write(db, points)) return err;
  }
  return {};
}

// For key "ip" and one series {"a","b"} the values are [["ip","a"],["ip","b"]]. With no series the
// "series" key is left out, not written as an empty array.
std::string tagValuesAnswer(const std::string& key,
                            const std::vector<std::vector<std::string>>& series) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("results");
  w.beginArray();
  w.beginObject();
  w.key("statement_id");
  w.int64(0);
  if (!series.empty()) {
    w.key("series");
    w.beginArray();
    for (const auto& values : series) {
      w.beginObject();
      w.key("name");
      w.string("m");
      w.key("columns");
      w.raw(R"(["key","value"])");
      w.key("values");
      w.beginArray();
      for (const std::string& v : values) {
        w.beginArray();
        w.string(key);
        w.string(v);
        w.endArray();
      }
      w.endArray();
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  w.endArray();
  w.endObject();
  return out;
}

// The stub serves on a plain socket with a deep accept queue and a thread per connection, so
// bursts of parallel requests are accepted at once (a shallow listen backlog would drop SYNs and
// stall clients for a second).
struct influxStub::impl {
  handlerFn fn;
  int fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable absl::Mutex mu;
  std::chrono::milliseconds delay ABSL_GUARDED_BY(mu){0};
  std::vector<std::pair<std::string, std::string>> statements ABSL_GUARDED_BY(mu);
  int open ABSL_GUARDED_BY(mu) = 0;  // connection threads still running
  bool stopping ABSL_GUARDED_BY(mu) = false;

  void serve(int c) {
    std::string in;
    char buf[8192];
    // The request head may come in several reads; the blank line ends it. A body isn't waited for,
    // since the query is in the URL.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // This answer stands unless the path is exactly "/query".
    influxAnswer a{404, "not found"};
    // "GET /query?db=...&q=... HTTP/1.1"
    size_t sp1 = in.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t qm = target.find('?');
      if (target.substr(0, qm) == "/query") {
        auto params = base::parseQuery(qm == std::string::npos ? "" : target.substr(qm + 1));
        const std::string db = params.values.get("db");
        const std::string q = params.values.get("q");
        std::chrono::milliseconds wait;
        {
          // The lock is held just for the bookkeeping, so parallel requests wait out their delays
          // side by side. The statement is recorded first, so count() includes requests still
          // waiting.
          absl::MutexLock l(&mu);
          statements.emplace_back(db, q);
          wait = delay;
        }
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        // Runs without the lock and perhaps on several threads at once, so the handler must guard
        // its own state.
        a = fn(db, q);
      }
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
        "\r\nConnection: close\r\n\r\n" + a.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
    absl::MutexLock l(&mu);
    // Last change to the shared state: once the lock is released, the destructor may go on and
    // free it.
    --open;
  }
};

influxStub::influxStub(handlerFn fn) : impl_(std::make_unique<impl>()) {
  impl_->fn = std::move(fn);
}

influxStub::~influxStub() {
  impl* s = impl_.get();
  {
    absl::MutexLock l(&s->mu);
    // Set before the shutdown, so a connection accepted in between is closed and not served.
    s->stopping = true;
  }
  if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  // Joined before the close, so accept can't run on a descriptor number that was reused. From here
  // on open can't rise.
  if (s->acceptor.joinable()) s->acceptor.join();
  if (s->fd >= 0) ::close(s->fd);
  // Connection threads are detached; wait (bounded by their own delays) until they are done.
  auto idle = [s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) { return s->open == 0; };
  absl::MutexLock l(&s->mu);
  s->mu.Await(absl::Condition(&idle));
}

base::error influxStub::start() {
  impl* s = impl_.get();
  const testsupport::loopbackListener listener = testsupport::listenOnLoopback(1024);
  if (listener.fd < 0) return base::newError("influx stub: cannot listen on 127.0.0.1");
  s->fd = listener.fd;
  s->port = listener.port;
  s->acceptor = std::thread([s] {
    for (;;) {
      int c = ::accept(s->fd, nullptr, nullptr);
      if (c < 0) return;  // shut down
      absl::MutexLock l(&s->mu);
      if (s->stopping) {
        ::close(c);
        return;
      }
      // Counted before the thread starts, so the destructor can't find zero while a connection is
      // about to be served.
      ++s->open;
      std::thread([s, c] { s->serve(c); }).detach();
    }
  });
  return {};
}

std::string influxStub::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void influxStub::delay(std::chrono::milliseconds d) {
  absl::MutexLock l(&impl_->mu);
  impl_->delay = d;
}

std::vector<std::pair<std::string, std::string>> influxStub::statements() const {
  absl::MutexLock l(&impl_->mu);
  // A copy made under the lock, so callers can read it while connections add more.
  return impl_->statements;
}

size_t influxStub::count() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->statements.size();
}

}  // namespace fakes
