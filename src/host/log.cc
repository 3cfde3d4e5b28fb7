#include "host/log.h"

#include <absl/synchronization/mutex.h>
#include <limits.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/url.h"
#include "host/fd_io.h"

namespace host {
namespace {

const char* levelName(logLevel level) {
  switch (level) {
    case logLevel::trace:
      return "trace";
    case logLevel::debug:
      return "debug";
    case logLevel::info:
      return "info";
    case logLevel::warn:
      return "warn";
    case logLevel::error:
      return "error";
  }
  return "info";
}

// RFC 3339 in local time with exactly six fraction digits: "2026-12-15T11:44:37.123456Z" or
// "...37.123456+01:00".
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", frac);
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, ".%06ld%c%02ld:%02ld", frac, sign, off / 3600,
                  (off % 3600) / 60);
  }
  return buf;
}

// Every text of a line passes here: a URL with user-info in it (an error quoting an address that
// did not parse, say) loses the user-info, whoever formatted it.
void appendText(std::string& out, std::string_view s) {
  if (s.find('@') == std::string_view::npos) {
    base::appendJSONString(out, s);
  } else {
    base::appendJSONString(out, base::redactUserInfo(s));
  }
}

std::atomic<logLevel> leastLevel{logLevel::debug};

// Lines up to PIPE_BUF bytes are written whole by the kernel and need no lock among themselves.
// A longer line may go out in several pieces, and no other line may land between them: its writer
// takes longMu, announces itself in longWrite and waits for the short writes under way to end; a
// short writer that finds a long one announced waits behind it on longMu. (Each side stores its
// own flag before reading the other's, all sequentially consistent, so at least one of them sees
// the other.)
std::atomic<int> shortWrites{0};
std::atomic<bool> longWrite{false};
absl::Mutex longMu;

}  // namespace

std::string log::format(logLevel level, std::string_view msg, std::initializer_list<logField> kv) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "{\"@level\":\"";
  out += levelName(level);
  out += "\",\"@message\":";
  appendText(out, msg);
  out += ",\"@timestamp\":\"";
  out += timestamp();
  out += '"';
  for (const logField& f : kv) {
    out += ',';
    base::appendJSONString(out, f.key);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      appendText(out, *s);
    } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
      out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&f.value)) {
      base::appendJSONFloat(out, *d);
    } else if (const auto* b = std::get_if<bool>(&f.value)) {
      out += *b ? "true" : "false";
    } else if (const auto* r = std::get_if<rawJSON>(&f.value)) {
      if (r->text.empty()) {
        out += "null";
      } else if (r->text.find('@') == std::string::npos) {
        out += r->text;
      } else {
        out += base::redactUserInfo(r->text);
      }
    }
  }
  out += '}';
  return out;
}

void setLogLevel(logLevel least) { leastLevel.store(least, std::memory_order_relaxed); }

logLevel currentLogLevel() { return leastLevel.load(std::memory_order_relaxed); }

std::optional<logLevel> parseLogLevel(std::string_view text) {
  for (logLevel l :
       {logLevel::trace, logLevel::debug, logLevel::info, logLevel::warn, logLevel::error}) {
    if (base::equalFoldASCII(text, levelName(l))) return l;
  }
  return std::nullopt;
}

void log::write(logLevel level, std::string_view msg, std::initializer_list<logField> kv) const {
  if (!enabled(level)) return;
  std::string line = format(level, msg, kv);
  line += '\n';
  // A failed write is not reported: there is nowhere left to report it.
  auto writeLine = [&] { (void)writeAll(fd_, line); };
  if (line.size() <= PIPE_BUF) {
    shortWrites.fetch_add(1);
    if (!longWrite.load()) {
      writeLine();
      shortWrites.fetch_sub(1);
      return;
    }
    shortWrites.fetch_sub(1);
    absl::MutexLock l(&longMu);
    writeLine();
    return;
  }
  absl::MutexLock l(&longMu);
  longWrite.store(true);
  while (shortWrites.load() != 0) std::this_thread::yield();
  writeLine();
  longWrite.store(false);
}

const log& logger() {
  static const log l(2);
  return l;
}

}  // namespace host
