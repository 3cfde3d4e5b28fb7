// devhost: runs the plugin binary the way Grafana does and serves Grafana's plugin URLs on
// loopback, so the backend can be called with curl without a Grafana.
//
//   devhost [--plugin PATH] [--port N] [--settings FILE.json] [--json-data JSON]
//           [--secure KEY=VALUE]... [--user LOGIN] [--role ROLE] [--org ID]
//           [--last-updated MS] [--plugin-version V]
//
// Serves on 127.0.0.1:<port> (default 3001):
//   /api/plugins/ostrand-lumenodeck-app/resources/*  -> CallResource
//   /api/plugins/ostrand-lumenodeck-app/health       -> CheckHealth
//   /metrics/plugins/ostrand-lumenodeck-app          -> CollectMetrics
// Ctrl-C or SIGTERM stops the server and the plugin (Shutdown, then SIGKILL after 2 s).
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json_writer.h"
#include "devhost/devhost_lib.h"
#include "host/http.h"

namespace {

// Hands back the exit status 2, so main can write `return usage()` and the `next` lambda, which
// cannot return from main, can pass it to std::exit.
int usage() {
  std::cerr << "usage: devhost [--plugin PATH] [--port N] [--settings FILE.json]\n"
               "               [--json-data JSON] [--secure KEY=VALUE]... [--user LOGIN]\n"
               "               [--role ROLE] [--org ID] [--last-updated MS]\n"
               "               [--plugin-version V]\n";
  return 2;
}

// Follows the /proc/self/exe link, so the default plugin path lies beside the devhost binary
// whatever the working directory: /opt/x/devhost gives /opt/x. Falls back to "." when the link
// cannot be read.
std::string selfDir() {
  char buf[4096];
  // readlink does not add a terminating NUL; the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// {"message":<message>}, with "status" after it when given, escaped as Grafana (Go) escapes it.
std::string messageBody(std::string_view message, const char* status = nullptr) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("message");
  w.string(message);
  if (status != nullptr) {
    w.key("status");
    w.string(status);
  }
  w.endObject();
  return out;
}

void answerJSON(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(messageBody(message), "application/json");
}

}  // namespace

// Exit status: 2 for a bad command line or settings, 1 when the plugin does not launch or the port
// cannot be bound, 0 after an orderly stop.
int main(int argc, char** argv) {
  std::string binary = selfDir() + "/gpx_lumenodeck";
  int port = 3001;
  devhost::hostSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own `i`, so the value is not read again as an option. Exiting here is
    // fine because the plugin has not been launched yet.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--plugin") {
      binary = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--settings") {
      std::ifstream f(next());
      std::stringstream ss;
      ss << f.rdbuf();
      auto s = devhost::parseHostSettings(ss.str());
      if (!s.ok()) {
        std::cerr << "devhost: " << s.err().text() << "\n";
        return 2;
      }
      // Replaces all settings, including those from options further left; --json-data, --user and
      // the like only override the file when they come after it.
      settings = std::move(s).value();
    } else if (a == "--json-data") {
      settings.jsonData = next();
    } else if (a == "--secure") {
      std::string kv = next();
      // Splits at the first "=", so the value may hold more of them: token=a=b stores "a=b" under
      // "token". A repeated key keeps its last value.
      size_t eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      settings.secureJSONData[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--user") {
      settings.userLogin = next();
      settings.userName = *settings.userLogin;
    } else if (a == "--role") {
      settings.userRole = next();
    } else if (a == "--org") {
      settings.orgID = std::atoll(next().c_str());
    } else if (a == "--last-updated") {
      settings.lastUpdatedMS = std::atoll(next().c_str());
    } else if (a == "--plugin-version") {
      settings.pluginVersion = next();
    } else {
      return usage();
    }
  }

  // Ctrl-C reaches the plugin too (it ignores it); we take SIGINT and SIGTERM on a thread.
  sigset_t stopSignals;
  // Must come before the launch and before any thread starts: new threads inherit the mask, and a
  // thread with these signals unblocked would let them end the process without plugin.stop().
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devhost::launchOptions launch;
  launch.binary = binary;
  auto launched = devhost::pluginProcess::launch(launch);
  if (!launched.ok()) {
    std::cerr << "devhost: " << launched.err().text() << "\n";
    return 1;
  }
  devhost::pluginProcess& plugin = **launched;
  std::cerr << "devhost: plugin started, handshake " << plugin.hs().line << "\n";

  httplib::Server server;
  const std::string prefix = std::string("/api/plugins/") + devhost::pluginID;

  // One handler for all methods. httplib runs handlers on worker threads, so calls can overlap;
  // that works because `settings` is no longer changed here and the plugin's calls are
  // thread-safe.
  auto resource = [&](const httplib::Request& req, httplib::Response& res) {
    // The group holds the slash: /resources/version gives "/version" and then "version", while a
    // bare /resources gives "".
    std::string path = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Cut from the undecoded target, since httplib's parsed parameters are already decoded:
    // ?a=b%20c goes on as a=b%20c.
    std::string rawQuery;
    if (size_t q = req.target.find('?'); q != std::string::npos)
      rawQuery = req.target.substr(q + 1);
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& [k, v] : req.headers) {
      std::string key = host::canonicalHeaderKey(k);
      if (key == "Origin" || key == "Referer" || key == "Remote-Addr" || key == "Local-Addr" ||
          key == "Remote-Port" || key == "Local-Port") {
        if (key == "Referer") headers["X-Grafana-Referer"].push_back(v);
        continue;
      }
      headers[key].push_back(v);
    }
    auto r = plugin.callResource(
        devhost::resourceRequest(settings, req.method, path, rawQuery, headers, req.body));
    if (!r.ok()) {
      // 12 is gRPC's UNIMPLEMENTED. The match relies on the "code = <n> desc" text that
      // callResource puts in its errors; the trailing space ends the number.
      bool unimplemented = r.err().text().find("code = 12 ") != std::string::npos;
      answerJSON(res, unimplemented ? 404 : 500,
                 unimplemented ? "Not found" : "Failed to call resource");
      std::cerr << "devhost: resource call failed: " << r.err().text() << "\n";
      return;
    }
    // A call can succeed without sending a message; there is then no plugin status to pass on.
    if (r->messages == 0) {
      answerJSON(res, 500, "Failed to call resource");
      std::cerr << "devhost: received empty resource response\n";
      return;
    }
    res.status = r->status;
    std::string contentType;
    for (const auto& [k, values] : r->headers) {
      std::string key = host::canonicalHeaderKey(k);
      if (key == "Set-Cookie") continue;
      // Held back because set_content below takes the type as an argument; only the first value
      // counts.
      if (key == "Content-Type") {
        contentType = values.empty() ? "" : values.front();
        continue;
      }
      for (const auto& v : values) res.headers.emplace(key, v);
    }
    if (contentType.empty() && r->status != 204) contentType = "application/json";
    res.headers.emplace("Content-Security-Policy", "sandbox");
    res.set_content(r->body, contentType.c_str());
  };
  // httplib matches the whole path, so /resourcesx is not served. HEAD requests also go to the Get
  // handler.
  const std::string resourcePattern = prefix + "/resources(/.*)?";
  server.Get(resourcePattern, resource);
  server.Post(resourcePattern, resource);
  server.Put(resourcePattern, resource);
  server.Patch(resourcePattern, resource);
  server.Delete(resourcePattern, resource);
  server.Options(resourcePattern, resource);

  server.Get(prefix + "/health", [&](const httplib::Request&, httplib::Response& res) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = devhost::makePluginContext(settings);
    auto r = plugin.checkHealth(req);
    if (!r.ok()) {
      answerJSON(res, 500, "Plugin health check failed");
      std::cerr << "devhost: health check failed: " << r.err().text() << "\n";
      return;
    }
    static const char* names[] = {"UNKNOWN", "OK", "ERROR"};
    // A status outside the table, which a proto3 enum can carry, is reported as UNKNOWN instead of
    // indexing past the end.
    const char* status = names[r->status() >= 0 && r->status() <= 2 ? r->status() : 0];
    // UNKNOWN and ERROR both answer 503; 500 above means the call itself failed.
    res.status = r->status() == pluginv2::CheckHealthResponse::OK ? 200 : 503;
    res.set_content(messageBody(r->message(), status), "application/json");
  });

  server.Get(std::string("/metrics/plugins/") + devhost::pluginID,
             [&](const httplib::Request&, httplib::Response& res) {
               auto r = plugin.collectMetrics();
               if (!r.ok()) {
                 answerJSON(res, 500, "Failed to collect plugin metrics");
                 return;
               }
               res.set_content(*r, "text/plain; version=0.0.4; charset=utf-8");
             });

  // Binding apart from listening reports a taken port before the stopper thread exists, so this
  // early return has nothing to join.
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "devhost: cannot listen on 127.0.0.1:" << port << "\n";
    plugin.stop();
    return 1;
  }
  // sigwait takes the blocked signal on an ordinary thread, where server.stop() may be called,
  // unlike in a signal handler. That makes listen_after_bind return.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::cerr << "devhost: serving on http://127.0.0.1:" << port << "\n";
  server.listen_after_bind();
  // listen_after_bind also returns when the plugin side failed; make sure the stopper ends.
  ::kill(::getpid(), SIGTERM);
  // If the stopper has already taken a signal, the extra SIGTERM just stays pending, as it is
  // blocked here.
  stopper.join();

  // Comes after the server has ended, so no handler is still calling the plugin.
  devhost::exitStatus st = plugin.stop();
  std::cerr << "devhost: plugin stopped (" << (st.exited ? "exit status " : "signal ") << st.code
            << ")\n";
  return 0;
}
