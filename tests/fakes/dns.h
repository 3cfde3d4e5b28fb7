// A fake DNS server on a loopback UDP port: it answers A queries for the names it was given
// (an AAAA query for one of them with no record), NXDOMAIN for any other name, or, when silent,
// nothing at all, like a name server behind a black hole. It counts the queries it saw.
//
// Thread-safe: its own thread reads queries while the test adds names and reads the counts.
//
//   fakes::dnsServer dns;
//   dns.add("grafana.test", "127.0.0.1");
//   ASSERT_FALSE(dns.start());
//   ... "127.0.0.1:" + std::to_string(dns.port()) ...
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace fakes {

class dnsServer {
 public:
  explicit dnsServer(bool silent = false);
  ~dnsServer();
  dnsServer(const dnsServer&) = delete;
  dnsServer& operator=(const dnsServer&) = delete;

  // Binds UDP `ip`:`port` (a free port when 0) and serves on a thread of its own.
  base::error start(const std::string& ip = "127.0.0.1", int port = 0);
  int port() const;

  // Answers A queries for `name` (compared without regard to case) with `ipv4`.
  void add(const std::string& name, const std::string& ipv4);

  // Queries received, and those asking for `name`.
  std::size_t queries() const;
  std::size_t queriesFor(const std::string& name) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
