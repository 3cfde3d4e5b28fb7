#include "host/plugin.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/log.h"
#include "host/plugin_server.h"

namespace host {

namespace {

constexpr std::string_view cookieKey = "grafana_plugin_type";
// The least level of the lines written (see serveApp).
constexpr const char* logLevelVariable = "GF_PLUGIN_LOG_LEVEL";
constexpr std::string_view cookieValue = "datasource";

constexpr std::string_view notAPluginMessage =
    "This binary is a Grafana plugin backend and is not meant to be run directly.\n"
    "Grafana starts it itself: install the plugin into Grafana's plugins folder.\n";

// False when the write failed (the reader is gone).
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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

}  // namespace

base::error serveApp(const std::string& pluginID, std::string_view version,
                     instanceFactory factory) {
  // The host that started us. When it dies without stopping us (SIGKILL, an OOM kill), we are
  // handed to another parent; the signal thread notices and stops the server. Taken first thing,
  // so a host that dies during start-up is noticed too; one that died before this line can no
  // longer read the handshake, whose write then fails.
  const pid_t host = ::getppid();
  const char* cookie = std::getenv(std::string(cookieKey).c_str());
  if (cookie == nullptr || cookieValue != cookie) {
    writeAll(2, notAPluginMessage);
    std::_Exit(1);
  }
  // Grafana hands each key of the plugin's grafana.ini section over as GF_PLUGIN_<KEY>:
  // `log_level = info` there leaves out the Debug lines, which Grafana drops by default anyway.
  const char* level = std::getenv(logLevelVariable);
  std::optional<logLevel> parsedLevel;
  if (level != nullptr && *level != '\0') {
    parsedLevel = parseLogLevel(level);
    if (parsedLevel) setLogLevel(*parsedLevel);
  }
  const char* versions = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  if (!offersVersion2(versions ? versions : "")) {
    return base::newError("the host offers plugin protocol versions " + std::string(versions) +
                          ", this plugin speaks version 2");
  }

  raiseOpenFileLimit();

  // Only the handshake line may reach stdout: keep a private copy of it for that line and point
  // fd 1 at stderr, so nothing a library prints can break the host's reading of the handshake.
  int handshakeFD = ::dup(1);
  if (handshakeFD < 0 || ::dup2(2, 1) < 0) {
    return base::newError("failed to set up stdout for the handshake");
  }

  // Ctrl-C in a terminal reaches the whole process group: Grafana decides when the plugin stops.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken by a thread of ours; block it before any other thread exists.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  pluginServerOptions opts;
  opts.socketDir = socketDir();
  base::result<std::unique_ptr<pluginServer>> started =
      pluginServer::start(pluginID, std::move(factory), opts);
  if (!started.ok()) {
    ::close(handshakeFD);
    return started.err();
  }
  pluginServer& server = **started;

  std::atomic<bool> stopping{false};
  std::atomic<bool> orphaned{false};
  std::thread sigThread;
  try {
    sigThread = std::thread([&server, &stopping, &orphaned, term, host] {
      const timespec tick{0, std::chrono::nanoseconds(parentCheckInterval).count()};
      for (;;) {
        if (sigtimedwait(&term, nullptr, &tick) == SIGTERM) {
          if (!stopping.load()) logger().debug("received SIGTERM, stopping");
          break;
        }
        if (stopping.load()) break;
        if (::getppid() != host) {
          logger().warn("the host process is gone, stopping");
          orphaned.store(true);
          break;
        }
      }
      server.requestStop();
    });
  } catch (const std::system_error& e) {
    // A task limit with no thread to spare. Without this thread SIGTERM stays blocked and nothing
    // notices the host going away: better no plugin than one that cannot be stopped.
    ::close(handshakeFD);
    server.stop();
    return base::newError(std::string("failed to start a thread: ") + e.what());
  }

  logger().info("plugin started", {{"version", version}});
  if (level != nullptr && *level != '\0' && !parsedLevel) {
    logger().warn("unknown log level, logging at debug",
                  {{"variable", logLevelVariable}, {"value", level}});
  }
  if (!writeAll(handshakeFD, "1|2|unix|" + server.socketPath() + "|grpc|\n")) {
    logger().warn("the host process is gone, stopping");
    orphaned.store(true);
    server.requestStop();
  }
  ::close(handshakeFD);

  server.waitForStopRequest();
  stopping.store(true);
  // Wakes the signal thread if still waiting: it sleeps in sigwait for this very signal, so the
  // signal is taken, not delivered to a handler.
  pthread_kill(sigThread.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  sigThread.join();

  bool idle = orphaned.load() ? server.stop(orphanGrace, orphanDrain) : server.stop();
  if (!idle) {
    // A handler ignored its cancelled context. Leave without running destructors under it.
    logger().warn("stopping with resource calls still running");
    std::_Exit(0);
  }
  return {};
}

}  // namespace host
