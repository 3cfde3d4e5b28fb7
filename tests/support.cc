/*
 * Locates the plugin executable and test data, with environment variables taking precedence over
 * the build and source trees, and supplies loopback sockets and process limits. Both port helpers
 * go through bindLoopback: one closes the socket and keeps just the number, the other goes on to
 * listen on it. Socket failures come back in the return value, while readFile throws.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string sourceDir() { return LUMENO_SOURCE_DIR; }
std::string binaryDir() { return LUMENO_BINARY_DIR; }

std::string pluginBinary() {
  if (const char* p = std::getenv("LUMENO_PLUGIN_BINARY"); p != nullptr && *p != '\0') return p;
  return binaryDir() + "/gpx_lumenodeck";
}

std::string goVectorsPath() {
  // A path from the environment is returned unchecked; the candidates below must open first.
  if (const char* p = std::getenv("LUMENO_GO_VECTORS")) return p;
  for (const std::string& cand :
       {sourceDir() + "/tests/data/go-vectors.json", sourceDir() + "/../shared/go-vectors.json"}) {
    std::ifstream f(cand);
    if (f.good()) return cand;
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// A close-on-exec TCP socket bound to 127.0.0.1 at a port the kernel picks, and that port; fd is
// -1 on failure.
loopbackListener bindLoopback() {
  loopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  // The zeroed sin_port lets the kernel choose; getsockname then writes the chosen port back into
  // a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l.fd);
    return {};
  }
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace

int freeLoopbackPort() {
  loopbackListener l = bindLoopback();
  if (l.fd >= 0) ::close(l.fd);
  return l.port;
}

loopbackListener listenOnLoopback(int backlog) {
  loopbackListener l = bindLoopback();
  if (l.fd >= 0 && ::listen(l.fd, backlog) != 0) {
    ::close(l.fd);
    return {};
  }
  return l;
}

long tasksOfUser(uid_t uid) {
  long n = 0;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(dir.path() / "status");
    std::string line;
    bool theirs = false;
    while (std::getline(status, line)) {
      // The real user comes first on this line and stol stops after one number, so "Uid: 1000 0 0
      // 0" counts for 1000, not for 0.
      if (line.rfind("Uid:", 0) == 0) theirs = std::stol(line.substr(4)) == static_cast<long>(uid);
      if (theirs && line.rfind("Threads:", 0) == 0) n += std::stol(line.substr(8));
    }
  }
  return n;
}

bool becomeNobody(long taskLimit) {
  // The group must change first: once setuid has given up root, setgid would be refused.
  if (::setgid(nobodyUID) != 0 || ::setuid(nobodyUID) != 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NPROC, &lim) != 0) return false;
  // The hard limit is written back as read; a taskLimit above it makes setrlimit fail.
  lim.rlim_cur = static_cast<rlim_t>(taskLimit);
  return ::setrlimit(RLIMIT_NPROC, &lim) == 0;
}

}  // namespace testsupport
