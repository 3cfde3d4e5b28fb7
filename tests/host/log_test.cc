/*
 * Checks the logger from both ends: the text log::format makes of one call, and the bytes that
 * reach the descriptor a log was given. The formatting tests parse the line with simdjson or
 * search it for text, while the writing tests hand a log the write end of a pipe and split what
 * comes out at newlines. The least level and the TZ variable belong to the whole process, so the
 * tests that change them set them back at their end. A pipe reports its end only after the write
 * end is closed, so closing comes before the last read.
 */
#include "host/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devhost/devhost_lib.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Keys of a JSON object line, in order.
std::vector<std::string> keysOf(simdjson::dom::object obj) {
  // A DOM object is walked in document order and keeps repeated keys, so both a wrong order and a
  // duplicate show in the result. Keys are copied because field.key is only a view into the
  // parser's memory.
  std::vector<std::string> keys;
  for (auto field : obj) keys.emplace_back(field.key);
  return keys;
}

TEST(log, LineIsTypedJSONInCallOrder) {
  std::string line = log::format(logLevel::debug, "say \"hi\" <b>\n",
                                 {{"ms", 42},
                                  {"url", "http://h/x?a=1&b=2"},
                                  {"ok", true},
                                  {"ratio", 0.5},
                                  {"criteria", rawJSON{R"({"Query":"x"})"}},
                                  {"error", base::wrapError("failed", base::newError("boom"))}});
  // Go's escaping of <, > and &.
  EXPECT_THAT(line, ::testing::HasSubstr(R"("say \"hi\" \u003cb\u003e\n")"));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("http://h/x?a=1\u0026b=2")"));

  // The object points into the parser's buffers, so the parser must live as long as obj is read.
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(line).get(obj), simdjson::SUCCESS) << line;
  // Neither sorted nor grouped by type: the three @ keys lead, then the fields stand as passed,
  // with "criteria" near the end.
  EXPECT_THAT(keysOf(obj), ElementsAre("@level", "@message", "@timestamp", "ms", "url", "ok",
                                       "ratio", "criteria", "error"));
  EXPECT_EQ(std::string_view(obj["@level"]), "debug");
  EXPECT_EQ(std::string_view(obj["@message"]), "say \"hi\" <b>\n");
  EXPECT_EQ(int64_t(obj["ms"]), 42);
  EXPECT_EQ(bool(obj["ok"]), true);
  EXPECT_EQ(double(obj["ratio"]), 0.5);
  // Indexing works only if the raw JSON went in as a nested object; as a quoted string it would
  // have no Query member.
  EXPECT_EQ(std::string_view(obj["criteria"]["Query"]), "x");
  EXPECT_EQ(std::string_view(obj["error"]), "failed: boom");
  // The message's own newline is escaped to two characters, and format adds no ending. Readers
  // that split the stream at newlines depend on this.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(log, LinesBelowTheLeastLevelAreLeftOut) {
  struct {
    std::string text;
    std::optional<logLevel> want;
  } names[] = {{"debug", logLevel::debug}, {"INFO", logLevel::info},   {"Warn", logLevel::warn},
               {"error", logLevel::error}, {"trace", logLevel::trace}, {"", std::nullopt},
               {"warning", std::nullopt},  {"info ", std::nullopt}};
  // Case does not matter, but the whole text must match: "INFO" is info, while "info " with its
  // trailing space and "warning" give nullopt.
  for (const auto& c : names) EXPECT_EQ(parseLogLevel(c.text), c.want) << c.text;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const log l(fds[1]);
  EXPECT_EQ(currentLogLevel(), logLevel::debug) << "Debug unless set";
  EXPECT_TRUE(l.enabled(logLevel::debug));
  EXPECT_FALSE(l.enabled(logLevel::trace));
  // The level is set by a free function, yet the const log made earlier obeys it from its next
  // call on.
  setLogLevel(logLevel::warn);
  EXPECT_FALSE(l.enabled(logLevel::info));
  l.debug("d");
  l.info("i");
  l.warn("w");
  l.error("e");
  setLogLevel(logLevel::debug);
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Reading can wait until now because two short lines fit in the pipe's buffer; read returns 0
  // once they are drained, as the write end is closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < got.size();) {
    // A last line without a newline is kept too: for "a\nb" the second search finds nothing, end
    // becomes 3, at becomes 4 and the loop stops.
    const std::size_t end = std::min(got.find('\n', at), got.size());
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_THAT(lines, ElementsAre(::testing::StartsWith(R"({"@level":"warn","@message":"w",)"),
                                 ::testing::StartsWith(R"({"@level":"error","@message":"e",)")));
}

TEST(log, TimestampHasSixFractionDigitsAndTheLocalOffset) {
  const char* oldTZ = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer getenv gave; oldTZ is later only
  // compared with null.
  std::string saved = oldTZ != nullptr ? oldTZ : "";
  struct {
    const char* tz;
    // Part of a regular expression, so the plus sign has to be escaped.
    const char* suffix;
  } cases[] = {
      {"UTC0", "Z"},
      {"XST-05:30", "\\+05:30"},  // POSIX sign: five and a half hours east of UTC
      {"YST+03", "-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library read TZ again; setenv alone need not change the zone localtime_r uses.
    tzset();
    std::string line = log::format(logLevel::warn, "m", {});
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    ASSERT_EQ(parser.parse(line).get(obj), simdjson::SUCCESS) << line;
    EXPECT_EQ(std::string_view(obj["@level"]), "warn");
    std::string ts{std::string_view(obj["@timestamp"])};
    // The pattern must match the whole string, so a seventh fraction digit or text after the
    // offset fails.
    EXPECT_THAT(ts, MatchesRegex(std::string("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                             "\\.[0-9]{6}") +
                                 c.suffix));
  }
  // An unset variable is unset again, not set to an empty one, which means something different to
  // the C library.
  if (oldTZ != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(log, ConcurrentWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // Has to run while the writers do: the long lines alone carry 8 * 50 * 10000 = 4,000,000 bytes,
  // far beyond a pipe's buffer, and writers would block. Only this thread touches received until
  // it is joined.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });

  constexpr int threadCount = 8;
  constexpr int linesEach = 200;
  {
    log out(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < threadCount; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < linesEach; ++i) {
          // Every fourth line is longer than a pipe writes in one piece.
          std::string filler(i % 4 == 0 ? 10000 : 50, static_cast<char>('a' + t));
          out.info("t" + std::to_string(t) + "-" + std::to_string(i) + "-" + filler,
                   {{"thread", t}, {"i", i}});
        }
      });
    }
    // Joined inside the block, so that out outlives the threads that use it by reference.
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  simdjson::dom::parser parser;
  size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(start, end - start);
    start = end + 1;
    ++lines;
    simdjson::dom::object obj;
    ASSERT_EQ(parser.parse(line).get(obj), simdjson::SUCCESS) << line.substr(0, 200);
    int64_t t = obj["thread"];
    int64_t i = obj["i"];
    std::string msg{std::string_view(obj["@message"])};
    // Each line names its thread and number, so its message can be rebuilt whatever order lines
    // arrive in. For t=2, i=4 it is "t2-4-" and 10000 times 'c'; a foreign letter would betray a
    // mixed line.
    std::string want = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                       std::string(i % 4 == 0 ? 10000 : 50, static_cast<char>('a' + t));
    ASSERT_EQ(msg, want);
  }
  EXPECT_EQ(lines, threadCount * linesEach);
}

TEST(log, NoTextOfALineKeepsURLUserInfo) {
  // An error quoting an address that does not parse, as the clients log it.
  const std::string err =
      "request failed: parse \"http://lu:pw@[::1/api/epg_fr/labels/services/\": missing ']' in "
      "host";
  // User info enters by four ways here: the message, an error text, a plain string field and raw
  // JSON.
  std::string line = log::format(logLevel::warn, "failed for http://lu:pw@h/x",
                                 {{"error", err},
                                  {"url", "https://u:p@example.com"},
                                  {"criteria", rawJSON{R"({"url":"http://a:b@h"})"}}});
  EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  EXPECT_EQ(line.find("u:p@"), std::string::npos) << line;
  EXPECT_EQ(line.find("a:b@"), std::string::npos) << line;
  // Only "lu:pw@" is gone; the rest of the unparsable address stays, so the error can still be
  // understood.
  EXPECT_NE(line.find(R"(parse \"http://[::1/api/epg_fr/labels/services/\": missing ']' in host)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("@message":"failed for http://h/x")"), std::string::npos) << line;
}

TEST(log, DevhostPrintsALineReadably) {
  // devhost shows the plugin's lines this way; a line that is not JSON passes unchanged.
  std::string line = log::format(logLevel::warn, "failed", {{"path", "/x"}, {"ms", 3}});
  // The level is put in capitals and the fields become key=value in their order; the timestamp is
  // dropped.
  EXPECT_EQ(devhost::readableLogLine(line), "WARN failed path=/x ms=3");
  EXPECT_EQ(devhost::readableLogLine("panic: boom"), "panic: boom");
  // Valid JSON, but not an object, so it has no level or message to show.
  EXPECT_EQ(devhost::readableLogLine("[1,2]"), "[1,2]");
}

}  // namespace
}  // namespace host
