// The shipped executable in an otherwise empty root: no library, no loader, no NSS module, no
// data file of the host; only etc/hosts, etc/resolv.conf and a socket directory shared with the
// host. Runs when LUMENO_PLUGIN_BINARY names the static build and we may chroot (root, with
// unshare on the PATH); LUMENO_REQUIRE_STATIC_ROOT=1 turns the skip into a failure (CI).
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The program header types of an ELF executable; empty when the file is not a 64-bit ELF.
std::vector<uint32_t> programHeaderTypes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_MAG0] != ELFMAG0 ||
      eh.e_ident[EI_MAG1] != ELFMAG1 || eh.e_ident[EI_MAG2] != ELFMAG2 ||
      eh.e_ident[EI_MAG3] != ELFMAG3 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  std::vector<uint32_t> types;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return {};
    types.push_back(ph.p_type);
  }
  return types;
}

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class staticRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("LUMENO_PLUGIN_BINARY");
    const char* require = std::getenv("LUMENO_REQUIRE_STATIC_ROOT");
    std::string why;
    if (bin == nullptr || *bin == '\0') {
      why = "LUMENO_PLUGIN_BINARY is not set";
    } else if (::geteuid() != 0) {
      why = "chroot needs root";
    } else if (!onPath("unshare") || !onPath("chroot")) {
      why = "unshare or chroot is missing";
    }
    if (!why.empty()) {
      if (require != nullptr && std::string(require) == "1") FAIL() << why;
      GTEST_SKIP() << why;
    }
    binary_ = bin;

    char tmpl[] = "/tmp/lumeno-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ / "root";
    // The socket directory has the same path inside the root and outside (a bind mount), so the
    // address in the handshake line is valid for the host too.
    sockets_ = top_ / "sockets";
    fs::create_directories(sockets_);
    fs::create_directories(root_ / sockets_.relative_path());
    writeFile(root_ / "etc/hosts", "127.0.0.1 localhost\n127.0.0.1 analytics.lumeno.test\n");
    // Nothing answers DNS there: a name outside etc/hosts must fail cleanly.
    writeFile(root_ / "etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    fs::copy_file(binary_, root_ / "gpx_lumenodeck");

    launcher_ = top_ / "launch";
    writeFile(launcher_,
              "#!/bin/sh\n"
              "exec unshare --mount --propagation private sh -c "
              "'mount --bind \"$1\" \"$2$1\" && exec chroot \"$2\" /gpx_lumenodeck' launch '" +
                  sockets_.string() + "' '" + root_.string() + "'\n");
    fs::permissions(launcher_, fs::perms::owner_all);

    ASSERT_FALSE(grafana_.start());
    ASSERT_FALSE(lumeno_.start());
    grafana_.respond(
        "/api/search", 200,
        R"([{"uid":"svc","title":"Web service health","url":"/d/svc","type":"dash-db","tags":["search-service"]}])");
    lumeno_.respond("/api/epg_fr/labels/services/", 200, R"({"data":[{"name":"webshop"}]})");
    lumeno_.respond("/api/epg_fr/labels/locations/", 200, R"({"data":[]})");
    lumeno_.respond("/api/epg_fr/monitoring_points/", 200, R"({"data":[]})");
    lumeno_.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
    lumeno_.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
    lumeno_.respond("/influxdb/query", 200, R"({"results":[{"statement_id":0}]})");
  }

  void TearDown() override {
    plugin_.reset();
    if (!top_.empty()) {
      std::error_code ec;
      fs::remove_all(top_, ec);
    }
  }

  std::string settingsFor(const std::string& analyticsHost) const {
    return R"({"devMode":true,"lumenoURL":"http://)" + analyticsHost + ":" +
           std::to_string(lumeno_.port()) + R"(","grafanaPort":")" +
           std::to_string(grafana_.port()) + R"("})";
  }

  std::string binary_;
  fs::path top_, root_, sockets_, launcher_;
  fakes::upstream grafana_;
  fakes::upstream lumeno_;
  std::unique_ptr<devhost::pluginProcess> plugin_;
};

TEST_F(staticRoot, IsOneStaticExecutable) {
  std::vector<uint32_t> types = programHeaderTypes(binary_);
  ASSERT_FALSE(types.empty()) << binary_ << " is not a 64-bit ELF file";
  EXPECT_THAT(types, ::testing::Not(::testing::Contains(PT_INTERP))) << "needs a dynamic loader";
  EXPECT_THAT(types, ::testing::Not(::testing::Contains(PT_DYNAMIC))) << "links shared libraries";
}

TEST_F(staticRoot, AnswersAnOpenSearchFromAnEmptyRoot) {
  devhost::launchOptions o;
  o.binary = launcher_.string();
  o.env = {{"PLUGIN_UNIX_SOCKET_DIR", sockets_.string()}};
  std::vector<std::string> lines;
  o.onStderrLine = [&lines](const std::string& l) { lines.push_back(l); };
  auto p = devhost::pluginProcess::launch(o);
  ASSERT_TRUE(p.ok()) << p.err().text();
  plugin_ = std::move(p).value();
  EXPECT_THAT(plugin_->hs().address, ::testing::StartsWith(sockets_.string() + "/"));

  devhost::hostSettings s;
  // The analytics server by a name that only the root's etc/hosts knows.
  s.jsonData = settingsFor("analytics.lumeno.test");
  auto r = plugin_->callResource(
      devhost::resourceRequest(s, "POST", "v2/open-search", "", {}, R"({"text":"web"})"));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_THAT(r->body, HasSubstr(R"("url":"/d/svc?var-service=webshop")"));
  EXPECT_FALSE(lumeno_.requests().empty());

  // A name nowhere to be found: the analytics sources fail and only reduce the results.
  s.jsonData = settingsFor("missing.lumeno.test");
  s.lastUpdatedMS = 2;
  r = plugin_->callResource(
      devhost::resourceRequest(s, "POST", "v2/open-search", "", {}, R"({"text":"web"})"));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr("webshop")));

  auto v = plugin_->callResource(devhost::resourceRequest(s, "GET", "version", ""));
  ASSERT_TRUE(v.ok()) << v.err().text();
  EXPECT_EQ(v->status, 200);
  devhost::exitStatus st = plugin_->stop();
  EXPECT_TRUE(st.exited) << "killed by signal " << st.code;
}

}  // namespace
