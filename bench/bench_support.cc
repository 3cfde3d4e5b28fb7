/*
 * Reads a process's memory, thread, descriptor and CPU figures from /proc, and sets up what a
 * benchmark runs the plugin against: canned upstream answers, dev-mode settings and a launched
 * plugin process. The figures are plain snapshots, so a caller measures a call by reading before
 * and after it and subtracting. Command-line and launch errors end the process here instead of
 * being returned, which leaves callers no error path to handle.
 */
#include "bench_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json_writer.h"

namespace bench {

namespace {

// Skips names that start with a dot, which drops "." and ".."; what remains in a task or fd
// directory is one numeric entry per thread or descriptor.
long countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// Each figure comes from its own read of /proc, so a process that ends midway can leave some
// filled and others at -1.
processStats readProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  processStats s;
  {
    std::ifstream f(dir + "/status");
    std::string line;
    while (std::getline(f, line)) {
      // The prefix test matches only at the start of the line; stol then skips the padding and
      // stops before the unit.
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    }
  }
  s.threads = countEntries(dir + "/task");
  s.fds = countEntries(dir + "/fd");
  {
    // Fields after the command name, which is in parentheses and may hold spaces: utime and
    // stime are the 12th and 13th of them.
    std::ifstream f(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Searches from the end because the command name may itself contain ")". Skipping two
    // characters passes the parenthesis and the blank, so field 1 is the process state.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
      }
      // Ticks become seconds through the system's tick rate: at 100 per second, utime 150 plus
      // stime 50 gives 2.0.
      s.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return s;
}

std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/comm");
    std::string name;
    // A thread that ended after the directory was listed yields no line and is left out.
    if (std::getline(f, name)) ++out[name];
  }
  ::closedir(d);
  return out;
}

std::string demoDashboards(int n) {
  std::string out;
  base::jsonWriter w(out);
  w.beginArray();
  // Rows have a fixed width of two, so single tags are padded with an empty string that the
  // writing loop drops.
  const char* tagSets[][2] = {{"search-service", ""},
                              {"search-location", ""},
                              {"search-ip", ""},
                              {"search-transport", "search-protocol"},
                              {"network", "overview"}};
  for (int i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    w.beginObject();
    w.key("id");
    w.int64(i);
    w.key("uid");
    w.string(i == 0 ? "service-details" : "uid-" + s);
    w.key("title");
    w.string("Network overview " + s);
    w.key("uri");
    w.string("db/network-overview-" + s);
    w.key("url");
    w.string("/d/uid-" + s + "/network-overview-" + s);
    w.key("type");
    w.string("dash-db");
    w.key("tags");
    w.beginArray();
    // Dashboard 3 gets both transport and protocol tags; dashboard 9 falls in row 4 and gets the
    // two plain ones.
    for (const char* t : tagSets[i % 5]) {
      if (*t) w.string(t);
    }
    w.endArray();
    w.key("isStarred");
    w.boolean(i % 9 == 0);
    w.key("folderId");
    w.int64(3);
    w.key("folderUid");
    w.string("folder");
    w.key("folderTitle");
    w.string("Network");
    w.key("folderUrl");
    w.string("/dashboards/f/folder");
    w.key("sortMeta");
    w.int64(0);
    w.endObject();
  }
  w.endArray();
  return out;
}

void serveAnalytics(fakes::upstream& lumeno) {
  lumeno.respond("/api/epg_fr/labels/services/", 200,
                 R"({"data":[{"name":"webshop"},{"name":"web-api"},{"name":"db"}]})");
  lumeno.respond("/api/epg_fr/labels/locations/", 200, R"({"data":[{"name":"web-dc"}]})");
  lumeno.respond("/api/epg_fr/monitoring_points/", 200,
                 R"({"data":[{"monitoring_point":"mp-web"}]})");
  lumeno.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[{"protocol":"http"}]})");
  lumeno.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[{"protocol":"dns"}]})");
  lumeno.respond(
      "/influxdb/query", 200,
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["key","value"],"values":[["k","80"],["k","443"]]}]}]})");
}

std::unique_ptr<devhost::pluginProcess> launchQuiet(const std::string& binary) {
  devhost::launchOptions o;
  o.binary = binary;
  // An empty callback receives the plugin's stderr lines and discards them, keeping the
  // benchmark's own output readable.
  o.onStderrLine = [](const std::string&) {};
  auto p = devhost::pluginProcess::launch(o);
  if (!p.ok()) {
    std::fprintf(stderr, "launch failed: %s\n", p.err().text().c_str());
    std::exit(1);
  }
  return std::move(p).value();
}

devhost::hostSettings devSettings(int grafanaPort, const fakes::upstream& lumeno) {
  devhost::hostSettings s;
  // The port is written as a JSON string, not a number. The base URL is inserted without escaping,
  // so it must hold no quotes or backslashes.
  s.jsonData = R"({"devMode":true,"lumenoURL":")" + lumeno.baseURL() + R"(","grafanaPort":")" +
               std::to_string(grafanaPort) + R"("})";
  return s;
}

void parseFlags(const char* tool, int argc, char** argv,
                const std::function<bool(const char* flag, const char* value)>& take) {
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    // Checked before the flag is looked up, so an unknown flag in last place is reported as
    // lacking a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s wants a value\n", tool, flag);
      std::exit(2);
    }
    if (!take(flag, argv[++i])) {
      std::fprintf(stderr, "%s: unknown flag %s\n", tool, flag);
      std::exit(2);
    }
  }
}

int intFlag(const char* tool, const char* flag, const char* value, int least) {
  const int n = std::atoi(value);
  // atoi returns 0 for text that is no number, so a zero counts only when the value is exactly
  // "0". With `least` 0, "0" passes and "abc" is refused.
  if (n < least || (n == 0 && std::strcmp(value, "0") != 0)) {
    std::fprintf(stderr, "%s: %s wants a number from %d, not %s\n", tool, flag, least, value);
    std::exit(2);
  }
  return n;
}

}  // namespace bench
