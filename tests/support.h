// Shared test helpers: where the source tree, the built binaries and shared fixtures are, and
// loopback ports for the fakes and processes a test starts. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// The source tree (holds proto/, plugin.json, ...).
std::string sourceDir();
// The CMake build directory of this build (holds gpx_lumenodeck, devhost).
std::string binaryDir();
// The plugin executable under test: $LUMENO_PLUGIN_BINARY when set (e.g. the static build),
// else this build's gpx_lumenodeck.
std::string pluginBinary();
// The reference vectors file (go-vectors.json) shipped beside the repository, or "" when absent.
// Tests read its tables through support/go_vectors.h.
std::string goVectorsPath();
// Whole file as a string; fails the calling test when unreadable.
std::string readFile(const std::string& path);

// A port on 127.0.0.1 that was free a moment ago and that nobody listens on now: for a process
// that binds it itself, or for a refused connection. 0 when no socket could be had.
int freeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, close-on-exec so that no
// launched process inherits it. The caller owns fd and closes it; fd is -1 (and port 0) on
// failure.
struct loopbackListener {
  int fd = -1;
  int port = 0;
};
loopbackListener listenOnLoopback(int backlog);

// The threads of every process whose real user is `uid`, by /proc: what RLIMIT_NPROC counts.
long tasksOfUser(uid_t uid);

// The user `nobody`, whom RLIMIT_NPROC binds (it never binds root).
inline constexpr uid_t nobodyUID = 65534;
// Switches this process to `nobody` and sets its soft RLIMIT_NPROC to `taskLimit` (0: not one
// new thread). For a process of its own (a death test); false when that cannot be done.
bool becomeNobody(long taskLimit);

}  // namespace testsupport
