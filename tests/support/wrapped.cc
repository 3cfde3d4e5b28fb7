/*
 * Builds small shell scripts that change a program's surroundings and then exec it, and starts the
 * plugin through such a script. A script's text is written as an executable file into a scratch
 * directory, and that file is launched in place of the binary. The probes tell beforehand whether
 * the tools the scripts rely on work here. The load helper then sends parallel searches to a
 * running plugin, one thread per call.
 */
#include "support/wrapped.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

scratchDir::scratchDir() {
  char tmpl[] = "/tmp/lumeno-wrapped.XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  path_ = made != nullptr ? made : "/tmp";
  ::chmod(path_.c_str(), 0755);
}

scratchDir::~scratchDir() {
  // "/tmp" is the fallback when no directory could be made; it is shared with other programs and
  // must not be deleted.
  if (path_ != "/tmp") std::filesystem::remove_all(path_);
}

std::string scratchDir::write(const std::string& name, const std::string& text, bool executable) {
  const std::string p = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes and before anyone runs it.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

// With soft 256 and hard 512 the script runs prlimit with --nofile=256:512. The exec keeps the
// pid, so signals and /proc lookups by that pid reach the binary.
std::string descriptorLimitWrapper(long soft, long hard, const std::string& binary) {
  return "#!/bin/sh\nexec prlimit --nofile=" + std::to_string(soft) + ":" + std::to_string(hard) +
         " -- \"" + binary + "\" \"$@\"\n";
}

// The inner shell gets resolvConf as $0, hosts as $1 and the binary as $2. Its shift drops hosts,
// which leaves the binary and its arguments for the last exec.
std::string nameFilesWrapper(const std::string& resolvConf, const std::string& hosts,
                             const std::string& binary) {
  // sh -c's own $0 and $1 are the two files; what follows them is the command.
  return "#!/bin/sh\nexec unshare -m -- sh -c 'mount --bind \"$0\" /etc/resolv.conf && "
         "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"' \"" +
         resolvConf + "\" \"" + hosts + "\" \"" + binary + "\" \"$@\"\n";
}

bool canLimitDescriptors() { return std::system("prlimit --version >/dev/null 2>&1") == 0; }

bool canUnshareMounts() {
  // Root alone may not be enough, for instance in a container, so a mount namespace is really made
  // as a trial.
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

base::result<std::unique_ptr<devhost::pluginProcess>> launchWrapped(
    scratchDir& dir, const std::string& wrapperScript) {
  devhost::launchOptions o;
  o.binary = dir.write("plugin", wrapperScript, true);
  // A callback that does nothing silences the default printing to stderr, which an unset one would
  // bring back; stderrText() still has the lines.
  o.onStderrLine = [](const std::string&) {};
  return devhost::pluginProcess::launch(o);
}

std::vector<callOutcome> concurrentSearches(const devhost::pluginProcess& plugin,
                                            const devhost::hostSettings& settings, int n,
                                            const std::string& body, const std::string& prefix) {
  // Sized once and never resized, so each thread can write its own element without a lock.
  std::vector<callOutcome> out(static_cast<size_t>(n));
  std::vector<std::thread> callers;
  callers.reserve(out.size());
  for (int i = 0; i < n; ++i) {
    // `i` is copied because the loop changes it; the rest is captured by reference and outlives
    // the threads, which are joined before the return.
    callers.emplace_back([&, i] {
      devhost::hostSettings s = settings;
      s.userLogin = prefix + std::to_string(i);
      callOutcome& o = out[static_cast<size_t>(i)];
      const auto start = std::chrono::steady_clock::now();
      auto r =
          plugin.callResource(devhost::resourceRequest(s, "POST", "v2/open-search", "", {}, body));
      o.elapsed = std::chrono::steady_clock::now() - start;
      if (!r.ok()) {
        // The status stays 0 here, which tells a failed call from an answered one.
        o.body = r.err().text();
        return;
      }
      o.status = r->status;
      o.body = std::move(r->body);
    });
  }
  for (auto& t : callers) t.join();
  return out;
}

}  // namespace testsupport
