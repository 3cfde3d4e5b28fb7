/*
 * Reads what the kernel publishes under /proc about another process, so the process itself takes
 * no part. The two counting functions open, parse and close their files on every call and keep
 * nothing between calls. The peak sampler repeats the thread count on its own thread and shares
 * two atomics with whoever stops it: the stop request and the running maximum.
 */
#include "support/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

int threadsOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

int socketsTo(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Socket inodes whose remote end is `port`: the fourth column's port, in hex.
  std::set<std::string> inodes;
  // These tables cover the whole network namespace of the process, not just its own sockets, so
  // the inodes found here are matched against its descriptors below.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      cols >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // A remote column ending in ":1F90" is port 8080.
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    const std::string link = proc + "/fd/" + e->d_name;
    // The call adds no terminating zero, so only `len` bounds the text. Entries that are not
    // links, such as "." and "..", fail here and are skipped.
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    // "socket:[12345]"
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) != 0) ++n;
  }
  ::closedir(d);
  return n;
}

threadPeak::threadPeak(pid_t pid)
    : pid_(pid), t_([this] {
        while (!stop_) {
          // Only this thread writes `peak_`, so the separate load and store lose no update.
          peak_ = std::max(peak_.load(), threadsOf(pid_));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

threadPeak::~threadPeak() { stop(); }

int threadPeak::stop() {
  stop_ = true;
  // A second call, such as the destructor's after an explicit stop, finds nothing to join and
  // returns the same peak.
  if (t_.joinable()) t_.join();
  return peak_;
}

}  // namespace testsupport
