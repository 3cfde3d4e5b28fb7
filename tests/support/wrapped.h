// The plugin binary started under a shell wrapper, as a container or unit file might start it:
// with a descriptor limit (prlimit), or in a mount namespace of its own whose /etc/resolv.conf and
// /etc/hosts are files of the caller's (as root). And many open searches at once, one user
// each. Used by the end-to-end tests and bench/upstream_limits. Safe from any thread, but a
// `scratchDir` belongs to its owner.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "devhost/devhost_lib.h"

namespace testsupport {

// A directory of the caller's own under /tmp, removed with it.
class scratchDir {
 public:
  scratchDir();
  ~scratchDir();
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  // Writes `name` in the directory and returns its path.
  std::string write(const std::string& name, const std::string& text, bool executable = false);

 private:
  std::string path_;
};

// A wrapper script's text that runs `binary` with RLIMIT_NOFILE soft:hard.
std::string descriptorLimitWrapper(long soft, long hard, const std::string& binary);
// A wrapper script's text that runs `binary` in a mount namespace of its own with the files
// `resolvConf` and `hosts` in place of /etc/resolv.conf and /etc/hosts. Needs root.
std::string nameFilesWrapper(const std::string& resolvConf, const std::string& hosts,
                             const std::string& binary);
// Whether prlimit can be run, and whether this process may make a mount namespace.
bool canLimitDescriptors();
bool canUnshareMounts();

// The plugin started through `wrapperScript` (written into `dir`), its log lines kept.
base::result<std::unique_ptr<devhost::pluginProcess>> launchWrapped(
    scratchDir& dir, const std::string& wrapperScript);

// One call's outcome: its status (0 when it got no answer), its body (or why it got none) and
// how long it took.
struct callOutcome {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration elapsed{};
};
// `n` POST /v2/open-search calls with `body` at once, each by a user of its own
// ("<prefix><i>"), so that none shares another's loads.
std::vector<callOutcome> concurrentSearches(const devhost::pluginProcess& plugin,
                                            const devhost::hostSettings& settings, int n,
                                            const std::string& body,
                                            const std::string& prefix = "user");

}  // namespace testsupport
