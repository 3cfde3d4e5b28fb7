// The structured logger: hclog JSON lines on stderr, which is how log lines reach Grafana.
//
// Each line is one JSON object: "@level", "@message", "@timestamp" (RFC 3339 with exactly six
// fraction digits, local offset or Z), then the key-value pairs in call order as typed JSON
// values. A line is written with a single write(2), so lines from many threads never interleave.
// Thread-safe.
//
//   host::logger().debug("Grafana fetchDashboards", {{"ms", elapsedMS}});
//   host::logger().error("search failed", {{"error", err}});
//
// Never pass a password, an Authorization or Cookie value, or a URL with user-info: log URLs
// through `base::redactURL`. As a last guard, every text of a line (message, values, raw JSON)
// loses the user-info of any URL in it on the way out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace host {

enum class logLevel { trace, debug, info, warn, error };

// A value already written as JSON (for records and maps).
struct rawJSON {
  std::string text;
};

// One key-value pair of a log line.
struct logField {
  using value_type = std::variant<std::string, int64_t, double, bool, rawJSON>;

  logField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  logField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  logField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  logField(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  logField(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  logField(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  logField(std::string k, unsigned v) : key(std::move(k)), value(int64_t{v}) {}
  logField(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  logField(std::string k, double v) : key(std::move(k)), value(v) {}
  logField(std::string k, bool v) : key(std::move(k)), value(v) {}
  logField(std::string k, const base::error& e) : key(std::move(k)), value(e.text()) {}
  logField(std::string k, rawJSON v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  value_type value;
};

// The level below which the process logger writes nothing: Debug, as Grafana's SDK logs, unless
// set otherwise (setLogLevel, at start-up, from the settings).
void setLogLevel(logLevel least);
logLevel currentLogLevel();

// trace, debug, info, warn or error in any case; nothing for another text.
std::optional<logLevel> parseLogLevel(std::string_view text);

class log {
 public:
  // Writes to `fd` (2 = stderr).
  explicit log(int fd = 2) : fd_(fd) {}

  // Whether a line at `level` is written. Lines whose fields cost something to build ask first:
  //   if (logger().enabled(logLevel::debug)) logger().debug("open-search", {...});
  bool enabled(logLevel level) const { return level >= currentLogLevel(); }

  void debug(std::string_view msg, std::initializer_list<logField> kv = {}) const {
    write(logLevel::debug, msg, kv);
  }
  void info(std::string_view msg, std::initializer_list<logField> kv = {}) const {
    write(logLevel::info, msg, kv);
  }
  void warn(std::string_view msg, std::initializer_list<logField> kv = {}) const {
    write(logLevel::warn, msg, kv);
  }
  void error(std::string_view msg, std::initializer_list<logField> kv = {}) const {
    write(logLevel::error, msg, kv);
  }
  void write(logLevel level, std::string_view msg, std::initializer_list<logField> kv) const;

  // The line that write() would emit, without the trailing newline (for tests).
  static std::string format(logLevel level, std::string_view msg,
                            std::initializer_list<logField> kv);

 private:
  int fd_;
};

// The process logger (stderr).
const log& logger();

// Bounds the lines one upstream answer writes about its elements: the first `lines` elements are
// logged as usual, the others only counted, and the count goes out in one line after the answer,
// so an answer of a million broken elements costs eleven lines. One budget per answer and kind
// of line. Thread-safe, for elements handled side by side.
//
//   host::elementLogBudget missing;
//   for (...) {
//     if (missing.take()) host::logger().warn("Missing field", {{"index", i}});
//   }
//   if (missing.skipped() > 0) {
//     host::logger().warn("Missing field in more elements", {{"skipped", missing.skipped()}});
//   }
class elementLogBudget {
 public:
  static constexpr std::size_t lines = 10;

  // True for the first `lines` calls: log this element. Later calls count it as skipped.
  bool take() { return taken_.fetch_add(1, std::memory_order_relaxed) < lines; }
  std::size_t skipped() const {
    const std::size_t n = taken_.load(std::memory_order_relaxed);
    return n > lines ? n - lines : 0;
  }

 private:
  std::atomic<std::size_t> taken_{0};
};

}  // namespace host
