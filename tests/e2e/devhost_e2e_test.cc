// devhost serves Grafana's plugin URLs on loopback in front of the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.0 exchange; returns the whole answer (status line, headers, body).
std::string httpExchange(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  ::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& target) {
  return httpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(devhost, ServesGrafanaURLsAndStopsOnCtrlC) {
  int port = testsupport::freeLoopbackPort();
  std::string bin = testsupport::binaryDir() + "/devhost";
  std::string plugin = testsupport::pluginBinary();
  std::string portText = std::to_string(port);
  char* argv[] = {bin.data(),      const_cast<char*>("--plugin"),
                  plugin.data(),   const_cast<char*>("--port"),
                  portText.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Wait (bounded) until devhost listens.
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !up && std::chrono::steady_clock::now() < end;) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(up) << "devhost did not listen on 127.0.0.1:" << port;

  const std::string prefix = "/api/plugins/ostrand-lumenodeck-app";
  std::string version = get(port, prefix + "/resources/version?x=1");
  EXPECT_THAT(version, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(version, HasSubstr("Content-Security-Policy: sandbox"));
  EXPECT_THAT(version,
              HasSubstr("\r\n\r\n{\"id\":\"ostrand-lumenodeck-app\",\"version\":\"1.0.0\"}\n"));

  std::string missing = get(port, prefix + "/resources/version/");
  EXPECT_THAT(missing, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(missing, HasSubstr("404 page not found\n"));

  std::string post = httpExchange(port, "POST " + prefix +
                                            "/resources/version HTTP/1.0\r\n"
                                            "Content-Length: 2\r\n\r\n{}");
  EXPECT_THAT(post, StartsWith("HTTP/1.1 405"));

  std::string health = get(port, prefix + "/health");
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(health, HasSubstr("{\"message\":\"ok\",\"status\":\"OK\"}"));

  std::string metrics = get(port, "/metrics/plugins/ostrand-lumenodeck-app");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(metrics, HasSubstr("route=\"/version\""));

  // Ctrl-C: devhost stops the plugin and exits cleanly.
  ::kill(pid, SIGINT);
  int status = -1;
  bool exited = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "devhost still running after SIGINT";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
