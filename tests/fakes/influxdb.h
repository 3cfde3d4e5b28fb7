// InfluxDB for tests: a real InfluxDB 1.x server (`influxdb`) and a scripted stand-in
// (`influxStub`).
//
// `influxdb` runs /usr/bin/influxd with a configuration of its own in a fresh temporary
// directory: HTTP and RPC bound to 127.0.0.1 on free ports, data, meta and WAL in that
// directory, no reporting, no UDP or Graphite listeners. `start` returns once /ping answers;
// the destructor stops the server and removes the directory. `seed` writes the demo data set
// (scripts/demo-seed.d/*.lp), the same one the demo uses.
//
// `influxStub` answers GET /query from a function of (db, q) and records every statement.
//
// Both are thread-safe.
//
//   if (!fakes::influxdb::available()) GTEST_SKIP() << "...";
//   fakes::influxdb db;
//   ASSERT_FALSE(db.start());
//   ASSERT_FALSE(db.seed());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fakes {

class influxdb {
 public:
  static constexpr const char* binary = "/usr/bin/influxd";
  // True when the InfluxDB binary is installed.
  static bool available();

  influxdb();
  ~influxdb();
  influxdb(const influxdb&) = delete;
  influxdb& operator=(const influxdb&) = delete;

  // Starts the server and waits (at most 60 s) for /ping.
  base::error start();
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // Runs one statement ("CREATE DATABASE x") with POST /query.
  base::error exec(const std::string& statement);
  // Writes line protocol to `db` (created first if needed).
  base::error write(const std::string& db, const std::string& lines);
  // Creates "flows" and "tcp" and writes the demo data set into them.
  base::error seed();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The demo data set: the line-protocol file of a database ("flows" or "tcp").
std::string seedFile(const std::string& db);

struct influxAnswer {
  int status = 200;
  std::string body;
};

// The JSON of one SHOW TAG VALUES result with one series per given list of values.
std::string tagValuesAnswer(const std::string& key,
                            const std::vector<std::vector<std::string>>& series);

class influxStub {
 public:
  using handlerFn = std::function<influxAnswer(const std::string& db, const std::string& q)>;

  explicit influxStub(handlerFn fn);
  ~influxStub();
  influxStub(const influxStub&) = delete;
  influxStub& operator=(const influxStub&) = delete;

  base::error start();
  std::string baseURL() const;

  // Every answer waits this long first.
  void delay(std::chrono::milliseconds d);

  // The statements received, in arrival order, as (db, q).
  std::vector<std::pair<std::string, std::string>> statements() const;
  size_t count() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
