// What /proc says about a process under test: its threads (the highest count over a stretch of
// time, too) and its descriptors of connections to a port. Safe from any thread; a `threadPeak`
// belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace testsupport {

// The threads of process `pid` (0 when it cannot be read).
int threadsOf(pid_t pid);

// The descriptors process `pid` holds of TCP connections to `port` (on any address), by
// /proc/<pid>/fd and /proc/<pid>/net/tcp{,6}; -1 when they cannot be read.
int socketsTo(pid_t pid, int port);

// Samples the thread count of `pid` until stopped; keeps the highest.
class threadPeak {
 public:
  explicit threadPeak(pid_t pid);
  ~threadPeak();
  // Stops sampling and returns the highest count seen.
  int stop();

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread t_;
};

}  // namespace testsupport
