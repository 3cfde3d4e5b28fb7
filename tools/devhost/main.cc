// devhost: runs the plugin binary the way Grafana does and serves Grafana's plugin URLs on
// loopback, so the backend can be called with curl without a Grafana.
//
//   devhost [--plugin PATH] [--port N] [--settings FILE.json] [--json-data JSON]
//           [--secure KEY=VALUE]... [--user LOGIN] [--role ROLE] [--org ID]
//           [--last-updated MS] [--plugin-version V]
//           [--web DIR] [--shell DIR] [--plugin-json FILE]
//
// The plugin's version in every call is, as under Grafana, plugin.json's (--plugin-json, default
// the plugin.json beside this build); --plugin-version or the settings file's "pluginVersion"
// replace it.
//
// Serves on 127.0.0.1:<port> (default 3001):
//   /api/plugins/ostrand-lumenodeck-app/resources/*  -> CallResource
//   /api/plugins/ostrand-lumenodeck-app/health       -> CheckHealth
//   /metrics/plugins/ostrand-lumenodeck-app          -> CollectMetrics
//   /api/plugins/ostrand-lumenodeck-app/settings     -> the app's settings: GET reads them, POST
//                                                       saves them as Grafana does (Admin only)
//   /a/ostrand-lumenodeck-app/*, /plugins/ostrand-lumenodeck-app
//                                                    -> the shell page that runs the app's pages
//   /public/plugins/ostrand-lumenodeck-app/*         -> the built front end (--web, default
//                                                       build/web/plugin beside this build)
//   /public/devhost/*                                -> the shell's files (--shell, default
//                                                       build/web/shell)
//   /public/build/img/icons/*                        -> @grafana/ui's icons, as Grafana serves
//                                                       them (from the shell's build)
// The caller is --user with --role (default admin, Admin) for every route.
// Ctrl-C or SIGTERM stops the server and the plugin (Shutdown, then SIGKILL after 2 s).
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json_writer.h"
#include "devhost/app_settings.h"
#include "devhost/devhost_lib.h"
#include "host/http.h"

namespace {

int usage() {
  std::cerr << "usage: devhost [--plugin PATH] [--port N] [--settings FILE.json]\n"
               "               [--json-data JSON] [--secure KEY=VALUE]... [--user LOGIN]\n"
               "               [--role ROLE] [--org ID] [--last-updated MS]\n"
               "               [--plugin-version V] [--web DIR] [--shell DIR]\n"
               "               [--plugin-json FILE]\n";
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

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// JSON placed inside an inline <script>: "</" would end the script early.
std::string scriptSafe(std::string json) {
  for (size_t at = 0; (at = json.find("</", at)) != std::string::npos; at += 3) {
    json.replace(at, 2, "<\\/");
  }
  return json;
}

// A built file of the front end or the shell, by its path below `dir`. Sent with its length
// and uncompressed: on loopback, compressing the shell's 11 MB bundle (brotli, when the browser
// offers it) takes far longer than sending it.
void serveFile(const std::string& dir, const std::string& rel, httplib::Response& res) {
  if (rel.find("..") != std::string::npos || rel.front() == '/') {
    res.status = 404;
    return;
  }
  auto body = readFile(dir + "/" + rel);
  if (!body) {
    res.status = 404;
    return;
  }
  static const std::pair<std::string_view, const char*> types[] = {
      {".js", "application/javascript"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".css", "text/css"},
  };
  const char* type = "application/octet-stream";
  for (const auto& [ext, t] : types) {
    if (rel.size() >= ext.size() && rel.compare(rel.size() - ext.size(), ext.size(), ext) == 0) {
      type = t;
    }
  }
  auto shared = std::make_shared<std::string>(std::move(*body));
  res.set_header("Cache-Control", "no-store");
  res.set_content_provider(shared->size(), type,
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

int64_t nowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answerJSON(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(messageBody(message), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = selfDir() + "/gpx_lumenodeck";
  std::string webDir = selfDir() + "/../web/plugin";
  std::string shellDir = selfDir() + "/../web/shell";
  std::string pluginJSONPath = selfDir() + "/plugin.json";
  int port = 3001;
  devhost::hostSettings settings;
  settings.pluginVersion.clear();  // empty: plugin.json's, read once the flags are known
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--plugin") {
      binary = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--settings") {
      devhost::hostSettings defaults;
      defaults.pluginVersion.clear();
      auto s = devhost::parseHostSettings(readFile(next()).value_or(""), std::move(defaults));
      if (!s.ok()) {
        std::cerr << "devhost: " << s.err().text() << "\n";
        return 2;
      }
      settings = std::move(s).value();
    } else if (a == "--json-data") {
      settings.jsonData = next();
    } else if (a == "--secure") {
      std::string kv = next();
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
    } else if (a == "--web") {
      webDir = next();
    } else if (a == "--shell") {
      shellDir = next();
    } else if (a == "--plugin-json") {
      pluginJSONPath = next();
    } else {
      return usage();
    }
  }
  if (settings.pluginVersion.empty()) {
    settings.pluginVersion = devhost::pluginJSONVersion(readFile(pluginJSONPath).value_or(""));
    if (settings.pluginVersion.empty()) {
      settings.pluginVersion = devhost::hostSettings{}.pluginVersion;
      std::cerr << "devhost: no version in " << pluginJSONPath << ", so the plugin is told "
                << settings.pluginVersion << "\n";
    }
  }

  // Ctrl-C reaches the plugin too (it ignores it); we take SIGINT and SIGTERM on a thread.
  sigset_t stopSignals;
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

  devhost::appSettingsStore store(std::move(settings));
  httplib::Server server;
  const std::string prefix = std::string("/api/plugins/") + devhost::pluginID;

  auto resource = [&](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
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
        devhost::resourceRequest(store.snapshot(), req.method, path, rawQuery, headers, req.body));
    if (!r.ok()) {
      bool unimplemented = r.err().text().find("code = 12 ") != std::string::npos;
      answerJSON(res, unimplemented ? 404 : 500,
                 unimplemented ? "Not found" : "Failed to call resource");
      std::cerr << "devhost: resource call failed: " << r.err().text() << "\n";
      return;
    }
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
  const std::string resourcePattern = prefix + "/resources(/.*)?";
  server.Get(resourcePattern, resource);
  server.Post(resourcePattern, resource);
  server.Put(resourcePattern, resource);
  server.Patch(resourcePattern, resource);
  server.Delete(resourcePattern, resource);
  server.Options(resourcePattern, resource);

  server.Get(prefix + "/health", [&](const httplib::Request&, httplib::Response& res) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = devhost::makePluginContext(store.snapshot());
    auto r = plugin.checkHealth(req);
    if (!r.ok()) {
      answerJSON(res, 500, "Plugin health check failed");
      std::cerr << "devhost: health check failed: " << r.err().text() << "\n";
      return;
    }
    static const char* names[] = {"UNKNOWN", "OK", "ERROR"};
    const char* status = names[r->status() >= 0 && r->status() <= 2 ? r->status() : 0];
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

  // The app's settings, as the config page reads and saves them.
  server.Get(prefix + "/settings", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(store.settingsJSON(readFile(pluginJSONPath).value_or("{}")),
                    "application/json");
  });
  server.Post(prefix + "/settings", [&](const httplib::Request& req, httplib::Response& res) {
    if (store.snapshot().userRole != "Admin") {
      answerJSON(res, 403, "Permission denied");
      return;
    }
    if (base::error err = store.update(req.body, nowMS())) {
      answerJSON(res, 400, "bad request data: " + err.text());
      return;
    }
    std::cerr << "devhost: settings saved; the next call runs with them\n";
    answerJSON(res, 200, "Plugin settings updated");
  });

  // The pages: the shell that boots the front end, and the built files it loads.
  auto shellPage = [&](const httplib::Request&, httplib::Response& res) {
    auto page = readFile(shellDir + "/index.html");
    if (!page) {
      res.status = 500;
      res.set_content("devhost: no shell page in " + shellDir + " (run scripts/web build)\n",
                      "text/plain");
      return;
    }
    const std::string slot = "/*BOOT_DATA*/ {}";
    if (size_t at = page->find(slot); at != std::string::npos) {
      std::string appURL = "http://127.0.0.1:" + std::to_string(port) + "/";
      page->replace(at, slot.size(), scriptSafe(devhost::bootDataJSON(store.snapshot(), appURL)));
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(*page, "text/html; charset=utf-8");
  };
  server.Get(std::string("/a/") + devhost::pluginID + "(/.*)?", shellPage);
  server.Get(std::string("/plugins/") + devhost::pluginID, shellPage);
  for (const auto& [mount, dir] :
       {std::pair{"/public/plugins/" + std::string(devhost::pluginID), webDir},
        std::pair{std::string("/public/devhost"), shellDir},
        std::pair{std::string("/public/build/img/icons"), shellDir + "/icons"}}) {
    if (::access(dir.c_str(), R_OK | X_OK) != 0) {
      std::cerr << "devhost: " << dir << " not found, so " << mount
                << "/ answers 404 (run scripts/web build)\n";
    }
    server.Get(mount + "/(.+)", [dir = dir](const httplib::Request& req, httplib::Response& res) {
      serveFile(dir, req.matches[1], res);
    });
  }

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "devhost: cannot listen on 127.0.0.1:" << port << "\n";
    plugin.stop();
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::cerr << "devhost: serving on http://127.0.0.1:" << port << "\n";
  server.listen_after_bind();
  // listen_after_bind also returns when the plugin side failed; make sure the stopper ends.
  ::kill(::getpid(), SIGTERM);
  stopper.join();

  devhost::exitStatus st = plugin.stop();
  std::cerr << "devhost: plugin stopped (" << (st.exited ? "exit status " : "signal ") << st.code
            << ")\n";
  return 0;
}
