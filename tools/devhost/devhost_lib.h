// The host side of the plugin protocol, as Grafana runs it: launches the plugin binary with
// Grafana's environment, reads and checks the handshake line, connects over the announced unix
// socket, calls the plugin's services, and stops it like Grafana (Shutdown, then SIGKILL after
// 2 s). Used by the devhost tool, the end-to-end tests and the benchmarks.
//
// A `pluginProcess` is thread-safe for calls; launch and stop belong to its owner.
//
//   auto p = devhost::pluginProcess::launch({.binary = dir + "/gpx_lumenodeck"});
//   auto r = (*p)->callResource(devhost::resourceRequest(settings, "GET", "version", ""));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/error.h"

namespace grpc {
class Channel;
}

namespace devhost {

inline constexpr char pluginID[] = "ostrand-lumenodeck-app";

// Environment changes on top of the inherited environment and Grafana's variables. A value of
// nullopt removes the variable.
using envChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct launchOptions {
  std::string binary;
  envChanges env;
  std::chrono::milliseconds handshakeTimeout{10000};
  // Each line the plugin writes to stderr; default: printed readably on our stderr.
  std::function<void(const std::string&)> onStderrLine;
};

// The fields of the handshake line "CORE|APP|NETWORK|ADDR|PROTOCOL[|CERT]".
struct handshake {
  std::string line;  // as read, without the newline
  int core = 0;
  int app = 0;
  std::string network;
  std::string address;
  std::string protocol;
};

// How the process ended.
struct exitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
};

// One resource call's answer, as Grafana sees it.
struct resourceResult {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;  // all messages' bodies in order
  int messages = 0;
};

class pluginProcess {
 public:
  // Starts the binary and waits for its handshake line; fails when it exits first, the line does
  // not come in time, or the line is not a unix/grpc line of protocol 1|2.
  static base::result<std::unique_ptr<pluginProcess>> launch(const launchOptions& opts);
  ~pluginProcess();  // stops the plugin if still running

  pid_t pid() const { return pid_; }
  const handshake& hs() const { return hs_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // What the process wrote to stdout after the handshake line, and to stderr, so far.
  std::string stdoutAfterHandshake() const;
  std::string stderrText() const;

  // gRPC errors come back as errors with the status code number and message:
  // "rpc error: code = <n> desc = <message>".
  base::result<resourceResult> callResource(const pluginv2::CallResourceRequest& req) const;
  base::result<pluginv2::CheckHealthResponse> checkHealth(
      const pluginv2::CheckHealthRequest& req) const;
  base::result<std::string> collectMetrics() const;
  // The GRPCController/Shutdown call alone.
  base::error shutdown() const;

  // Sends a signal to the plugin.
  void signal(int sig) const;
  // Waits for the process to end; nullopt when `timeout` passed first.
  std::optional<exitStatus> waitExit(std::chrono::milliseconds timeout);
  // Grafana's stop: Shutdown (its error ignored), wait up to 2 s, then SIGKILL.
  exitStatus stop();

  struct impl;

 private:
  explicit pluginProcess(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
  pid_t pid_ = -1;
  handshake hs_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Runs the binary to its end with Grafana's environment plus `env`, for start-up failure checks.
struct runResult {
  std::optional<exitStatus> status;  // nullopt: killed after `timeout`
  std::string out;
  std::string err;
};
runResult runToExit(const std::string& binary, const envChanges& env,
                    std::chrono::milliseconds timeout);

// Parses a handshake line; an error says what is wrong with it.
base::result<handshake> parseHandshake(const std::string& line);

// What Grafana tells the plugin about a call: the org, the user and the app settings.
struct hostSettings {
  int64_t orgID = 1;
  std::string pluginVersion = "1.0.0";
  std::optional<std::string> userLogin = "admin";
  std::string userName = "Admin";
  std::string userEmail = "admin@localhost";
  std::string userRole = "Admin";
  std::string jsonData = "{}";
  std::map<std::string, std::string> secureJSONData;
  int64_t lastUpdatedMS = 1;
  std::map<std::string, std::string> grafanaConfig;
};

// Reads hostSettings from JSON: {"orgId", "pluginVersion", "user": {"login", "name", "email",
// "role"}, "jsonData": {...}, "secureJsonData": {...}, "lastUpdatedMS"}; missing keys keep
// their values in `defaults`.
base::result<hostSettings> parseHostSettings(const std::string& json, hostSettings defaults = {});

pluginv2::PluginContext makePluginContext(const hostSettings& s);

// A resource call as Grafana builds it: `path` below the resources root without a leading "/",
// `rawQuery` without "?", header keys canonicalised.
pluginv2::CallResourceRequest resourceRequest(
    const hostSettings& s, const std::string& method, const std::string& path,
    const std::string& rawQuery,
    const std::map<std::string, std::vector<std::string>>& headers = {},
    const std::string& body = "");

// Formats one plugin stderr line for a person: hclog JSON as "LEVEL message key=value ...",
// anything else unchanged.
std::string readableLogLine(const std::string& line);

}  // namespace devhost
