#include "host/plugin.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/fd_io.h"
#include "host/log.h"
#include "host/plugin_server.h"
#include "host/tuning.h"

namespace host {

namespace {

constexpr std::string_view cookieKey = "grafana_plugin_type";
// The least level of the lines written (see serveApp).
constexpr const char* logLevelVariable = "GF_PLUGIN_LOG_LEVEL";
constexpr std::string_view cookieValue = "datasource";

constexpr std::string_view notAPluginMessage =
    "This binary is a Grafana plugin backend and is not meant to be run directly.\n"
    "Grafana starts it itself: install the plugin into Grafana's plugins folder.\n";

// How often the signal thread looks whether the host is still there.
constexpr auto parentCheckInterval = std::chrono::milliseconds(200);
// Limits of a stop whose host is gone: nobody waits for the answers any more.
constexpr auto orphanGrace = std::chrono::milliseconds(0);
constexpr auto orphanDrain = std::chrono::milliseconds(500);

bool offersVersion2(std::string_view versions) {
  if (versions.empty()) return true;  // no list: the host speaks our default version
  size_t start = 0;
  while (start <= versions.size()) {
    size_t end = versions.find(',', start);
    if (end == std::string_view::npos) end = versions.size();
    std::string_view v = versions.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (v == "2") return true;
    start = end + 1;
  }
  return false;
}

std::string socketDir() {
  for (const char* name : {"PLUGIN_UNIX_SOCKET_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

// Grafana may hand the plugin the soft descriptor limit it got itself, often 1,024, while the hard
// limit is far higher: every upstream connection is a descriptor, so take all that is allowed, as
// Go's runtime does for every Go plugin. (Nothing here waits on descriptors with select().)
void raiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// What serving starts from, once the process took over from the host that started it.
struct takeOver {
  pid_t host = 0;        // the process that started us
  int handshakeFD = -1;  // a private copy of stdout, for the handshake line only
  sigset_t term{};       // SIGTERM, blocked in every thread
  std::string badLevel;  // a GF_PLUGIN_LOG_LEVEL that named no level, or ""
};

// The first step: checks what the host handed over (magic cookie, log level, protocol version)
// and sets the process up to serve (allocator, stdout, signals). Exits the process when the
// cookie is missing or wrong.
base::result<takeOver> takeOverProcess() {
  takeOver t;
  // The host that started us. When it dies without stopping us (SIGKILL, an OOM kill), we are
  // handed to another parent; the watcher notices and stops the server. Taken first thing, so a
  // host that dies during start-up is noticed too; one that died before this line can no longer
  // read the handshake, whose write then fails.
  t.host = ::getppid();
  const char* cookie = std::getenv(std::string(cookieKey).c_str());
  if (cookie == nullptr || cookieValue != cookie) {
    writeAll(2, notAPluginMessage);
    std::_Exit(1);
  }
  tuneServingProcess();
  // Grafana hands each key of the plugin's grafana.ini section over as GF_PLUGIN_<KEY>:
  // `log_level = info` there leaves out the Debug lines, which Grafana drops by default anyway.
  const char* level = std::getenv(logLevelVariable);
  if (level != nullptr && *level != '\0') {
    if (std::optional<logLevel> parsed = parseLogLevel(level)) {
      setLogLevel(*parsed);
    } else {
      t.badLevel = level;
    }
  }
  const char* versions = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  if (!offersVersion2(versions ? versions : "")) {
    return base::newError("the host offers plugin protocol versions " + std::string(versions) +
                          ", this plugin speaks version 2");
  }

  raiseOpenFileLimit();

  // Only the handshake line may reach stdout: keep a private copy of it for that line and point
  // fd 1 at stderr, so nothing a library prints can break the host's reading of the handshake.
  t.handshakeFD = ::dup(1);
  if (t.handshakeFD < 0 || ::dup2(2, 1) < 0) {
    return base::newError("failed to set up stdout for the handshake");
  }

  // Ctrl-C in a terminal reaches the whole process group: Grafana decides when the plugin stops.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken by a thread of ours; block it before any other thread exists.
  sigemptyset(&t.term);
  sigaddset(&t.term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &t.term, nullptr);
  return t;
}

// A thread that asks the server to stop on SIGTERM, or when the host that started us is gone.
class stopWatcher {
 public:
  // Throws std::system_error when the thread cannot be started.
  stopWatcher(pluginServer& server, const takeOver& t)
      : thread_([this, &server, term = t.term, host = t.host] { watch(server, term, host); }) {}
  ~stopWatcher() {
    if (thread_.joinable()) end();
  }
  stopWatcher(const stopWatcher&) = delete;
  stopWatcher& operator=(const stopWatcher&) = delete;

  // Ends the thread (it may be waiting still) and waits for it.
  void end() {
    stopping_.store(true);
    // It sleeps in sigwait for this very signal, so the signal is taken, not delivered to a
    // handler.
    pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    thread_.join();
  }

  // The host went away, so nobody waits for answers any more.
  void hostGone() { orphaned_.store(true); }
  bool orphaned() const { return orphaned_.load(); }

 private:
  void watch(pluginServer& server, const sigset_t& term, pid_t host) {
    const timespec tick{0, std::chrono::nanoseconds(parentCheckInterval).count()};
    for (;;) {
      if (sigtimedwait(&term, nullptr, &tick) == SIGTERM) {
        if (!stopping_.load()) logger().debug("received SIGTERM, stopping");
        break;
      }
      if (stopping_.load()) break;
      if (::getppid() != host) {
        logger().warn("the host process is gone, stopping");
        hostGone();
        break;
      }
    }
    server.requestStop();
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> orphaned_{false};
  std::thread thread_;  // last: it starts once the flags exist
};

// The second step: serves, and tells the host where (the handshake line). Returns the running
// server with its watcher.
base::error startServing(const takeOver& t, const std::string& pluginID, std::string_view version,
                         instanceFactory factory, std::unique_ptr<pluginServer>& server,
                         std::optional<stopWatcher>& watcher) {
  pluginServerOptions opts;
  opts.socketDir = socketDir();
  base::result<std::unique_ptr<pluginServer>> started =
      pluginServer::start(pluginID, std::move(factory), opts);
  if (!started.ok()) return started.err();
  server = std::move(*started);
  try {
    watcher.emplace(*server, t);
  } catch (const std::system_error& e) {
    // A task limit with no thread to spare. Without the watcher SIGTERM stays blocked and nothing
    // notices the host going away: better no plugin than one that cannot be stopped.
    server->stop();
    return base::newError(std::string("failed to start a thread: ") + e.what());
  }

  logger().info("plugin started", {{"version", version}});
  if (!t.badLevel.empty()) {
    logger().warn("unknown log level, logging at debug",
                  {{"variable", logLevelVariable}, {"value", t.badLevel}});
  }
  if (!writeAll(t.handshakeFD, "1|2|unix|" + server->socketPath() + "|grpc|\n")) {
    logger().warn("the host process is gone, stopping");
    watcher->hostGone();
    server->requestStop();
  }
  return {};
}

// The third step: waits until the host (or the watcher) asks for the stop, then stops.
void serveUntilStopped(pluginServer& server, stopWatcher& watcher) {
  server.waitForStopRequest();
  watcher.end();
  bool idle = watcher.orphaned() ? server.stop(orphanGrace, orphanDrain) : server.stop();
  if (!idle) {
    // A handler ignored its cancelled context. Leave without running destructors under it.
    logger().warn("stopping with resource calls still running");
    std::_Exit(0);
  }
}

}  // namespace

base::error serveApp(const std::string& pluginID, std::string_view version,
                     instanceFactory factory) {
  base::result<takeOver> t = takeOverProcess();
  if (!t.ok()) return t.err();
  std::unique_ptr<pluginServer> server;
  std::optional<stopWatcher> watcher;
  base::error err = startServing(*t, pluginID, version, std::move(factory), server, watcher);
  ::close(t->handshakeFD);
  if (err) return err;
  serveUntilStopped(*server, *watcher);
  return {};
}

}  // namespace host
