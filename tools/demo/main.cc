// demo_upstreams: stand-ins for the backend's upstreams, for local demos on loopback.
//
//   demo_upstreams --grafana PORT [--grafana PORT]... [--try-grafana PORT]
//                  --analytics PORT --influxdb URL
//
// - Fake Grafana on every --grafana port (and on --try-grafana when that port is free):
//   GET /api/search answers the demo dashboards, filtered by "type", "tag" (all must be
//   present), "query" (title substring, any letter case) and "starred=true".
// - Fake analytics server on --analytics: the five /api/epg_fr/ lists, and "/influxdb/*"
//   forwarded to the InfluxDB at --influxdb (GET with its query string and Authorization
//   header), so that a plugin in dev mode can use this address as its lumenoURL.
// - Every server answers GET /_demo/ping with "lumenodeck-demo", which tells a script that a
//   port is served by us and not by someone else.
//
// Each request is logged to stderr. Prints "demo_upstreams: ready" once all servers listen.
// SIGINT or SIGTERM stops all servers and exits 0.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_data.h"

namespace {

constexpr char pingAnswer[] = "lumenodeck-demo";
constexpr char influxPrefix[] = "/influxdb";

int usage() {
  std::cerr << "usage: demo_upstreams --grafana PORT [--grafana PORT]... [--try-grafana PORT]\n"
               "                      --analytics PORT --influxdb URL\n";
  return 2;
}

void logRequests(httplib::Server& server, const std::string& name) {
  server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
    std::string who;
    if (req.has_header("X-Gate-External-Id")) {
      who = " as " + req.get_header_value("X-Gate-External-Id");
    } else if (req.has_header("Authorization")) {
      who = " with " + req.get_header_value("Authorization").substr(0, 5) + " auth";
    }
    std::string line = "demo " + name + ": " + req.method + " " + req.target + who + " -> " +
                       std::to_string(res.status) + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

void servePing(httplib::Server& server) {
  server.Get("/_demo/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pingAnswer, "text/plain");
  });
}

void setUpGrafana(httplib::Server& server, const std::string& name) {
  logRequests(server, name);
  servePing(server);
  server.Get("/api/search", [](const httplib::Request& req, httplib::Response& res) {
    demo::searchQuery q;
    if (req.has_param("type")) q.type = req.get_param_value("type");
    for (size_t i = 0, n = req.get_param_value_count("tag"); i < n; ++i) {
      q.tags.push_back(req.get_param_value("tag", i));
    }
    q.query = req.get_param_value("query");
    q.starred = req.get_param_value("starred") == "true";
    res.set_content(demo::grafanaSearchJSON(q), "application/json");
  });
}

void setUpAnalytics(httplib::Server& server, const std::string& influxURL) {
  logRequests(server, "analytics");
  servePing(server);
  for (const demo::analyticsList& list : demo::analyticsLists()) {
    server.Get(list.path, [&list](const httplib::Request&, httplib::Response& res) {
      res.set_content(demo::analyticsListJSON(list), "application/json");
    });
  }
  server.Get(std::string(influxPrefix) + "(/.*)",
             [influxURL](const httplib::Request& req, httplib::Response& res) {
               httplib::Client client(influxURL);
               client.set_url_encode(false);  // the target goes on exactly as it came
               client.set_connection_timeout(std::chrono::seconds(2));
               client.set_read_timeout(std::chrono::seconds(10));
               httplib::Headers headers;
               if (req.has_header("Authorization")) {
                 headers.emplace("Authorization", req.get_header_value("Authorization"));
               }
               const std::string target = req.target.substr(sizeof(influxPrefix) - 1);
               auto r = client.Get(target, headers);
               if (!r) {
                 res.status = 502;
                 res.set_content("InfluxDB at " + influxURL +
                                     " did not answer: " + httplib::to_string(r.error()) + "\n",
                                 "text/plain");
                 return;
               }
               res.status = r->status;
               std::string type = r->get_header_value("Content-Type");
               res.set_content(r->body, type.empty() ? "application/json" : type.c_str());
             });
}

struct listener {
  std::string name;
  int port = 0;
  bool optional = false;
  std::unique_ptr<httplib::Server> server;
  int socket = -1;  // the listening socket, once bound
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<listener> listeners;
  int analyticsPort = 0;
  std::string influxURL;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--grafana" || a == "--try-grafana") {
      int port = std::atoi(v.c_str());
      if (port <= 0 || port > 65535) return usage();
      listeners.push_back({"grafana:" + v, port, a == "--try-grafana", nullptr});
    } else if (a == "--analytics") {
      analyticsPort = std::atoi(v.c_str());
    } else if (a == "--influxdb") {
      influxURL = v;
    } else {
      return usage();
    }
  }
  if (analyticsPort <= 0 || analyticsPort > 65535 || influxURL.empty()) return usage();
  listeners.push_back({"analytics", analyticsPort, false, nullptr});

  // Signals go to the waiting thread below, not to the server threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<listener*> bound;
  for (listener& l : listeners) {
    l.server = std::make_unique<httplib::Server>();
    l.server->set_keep_alive_timeout(1);  // idle connections do not hold up stopping
    // A kept-alive connection holds a server thread while it lasts: enough threads that the
    // plugin's parallel connections never wait in line behind idle ones.
    l.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // SO_REUSEADDR only: with the library's default SO_REUSEPORT a port that another server
    // holds would be shared with it instead of being reported busy.
    l.server->set_socket_options([&l](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      l.socket = sock;
    });
    if (l.name == "analytics") {
      setUpAnalytics(*l.server, influxURL);
    } else {
      setUpGrafana(*l.server, l.name);
    }
    if (!l.server->bind_to_port("127.0.0.1", l.port)) {
      if (l.optional) {
        std::cerr << "demo_upstreams: 127.0.0.1:" << l.port << " is busy; no fake Grafana there\n";
        continue;
      }
      std::cerr << "demo_upstreams: cannot listen on 127.0.0.1:" << l.port << "\n";
      return 1;
    }
    // The library listens with a backlog of 5, and the plugin's first search opens a dozen
    // connections at once: a SYN dropped on a full queue is retried only after a second. Listening
    // again on a listening socket only sets its backlog.
    if (l.socket >= 0) ::listen(l.socket, SOMAXCONN);
    bound.push_back(&l);
  }

  std::vector<std::thread> threads;
  for (listener* l : bound) {
    threads.emplace_back([l] { l->server->listen_after_bind(); });
  }
  // The sockets are bound and listening already, so callers may connect from here on.
  std::string ready = "demo_upstreams: ready";
  for (listener* l : bound) ready += " " + l->name + "=127.0.0.1:" + std::to_string(l->port);
  std::cerr << ready << "\n";

  int sig = 0;
  sigwait(&stopSignals, &sig);
  for (listener* l : bound) l->server->stop();
  for (std::thread& t : threads) t.join();
  std::cerr << "demo_upstreams: stopped\n";
  return 0;
}
