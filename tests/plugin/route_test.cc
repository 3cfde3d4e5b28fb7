/*
 * Checks that a long dashboard list can be written in bounded parts without changing a byte, and
 * that JSON errors have their exact form. partsWriter plays the response: written text gathers in
 * current, and each flush closes it off as one part. The tests join those parts with whatever is
 * left in the caller's buffer and compare the sum with the output of writeDashboards. The error
 * test uses the shared recorder instead.
 */
#include "plugin/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/dashboard_json.h"
#include "support/recorder.h"

namespace plugin {
namespace {

using testsupport::recorder;

// Keeps every part the route flushes; `refuseAfter` parts in, the caller is gone.
class partsWriter final : public host::responseWriter {
 public:
  host::headerMap& header() override { return header_; }
  void writeHeader(int) override {}
  void write(std::string_view data) override { current.append(data); }
  // Stores the gathered text as one part and answers whether the caller still listens. With
  // refuseAfter at 1 the first flush already returns false, since 1 < 1 does not hold; the part is
  // kept even so.
  host::task<bool> flush() override {
    parts.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next part is
    // gathered.
    current.clear();
    co_return static_cast<int>(parts.size()) < refuseAfter;
  }

  std::vector<std::string> parts;
  std::string current;
  int refuseAfter = 1 << 30;

 private:
  host::headerMap header_;
};

std::vector<Dashboard> manyDashboards(int n) {
  std::vector<Dashboard> list;
  for (int i = 0; i < n; ++i) {
    Dashboard d;
    d.UID = "uid-" + std::to_string(i);
    // The quotes, the two-byte UTF-8 letter and the angle brackets bring escaping into play. The
    // 200 filler bytes make 5000 titles alone exceed 1,000,000 bytes, enough for several parts.
    d.Title = "Service \"" + std::to_string(i) + "\" \xc3\xa9 <health> " + std::string(200, 'x');
    d.URL = "/d/" + d.UID + "?var-service=svc-" + std::to_string(i);
    d.Tags = {"search-service", "t" + std::to_string(i % 7)};
    d.QueryMatchType = "service";
    d.QueryMatchValues = {{"service", "svc-" + std::to_string(i)}};
    list.push_back(std::move(d));
  }
  return list;
}

TEST(writeDashboardsInParts, SameBytesInPartsOfBoundedSize) {
  // Covers an empty array, a single element without a separator, and a list long enough to be cut.
  for (int n : {0, 1, 5000}) {
    SCOPED_TRACE(n);
    std::vector<Dashboard> list = manyDashboards(n);
    std::string whole;
    base::jsonWriter ref(whole);
    writeDashboards(ref, list);

    partsWriter w;
    std::string part;
    // The JSON writer appends to part, and the same string is passed along below so that it can be
    // sent and emptied between dashboards.
    base::jsonWriter json(part);
    EXPECT_TRUE(host::syncWait(writeDashboardsInParts(w, json, part, list)));
    std::string joined;
    for (const auto& p : w.parts) {
      // A part is cut at the first dashboard that takes it past the size, never much later.
      EXPECT_GE(p.size(), host::answerPartBytes);
      EXPECT_LT(p.size(), host::answerPartBytes + 4096);
      joined += p;
    }
    joined += part;  // what the route writes after the array goes out with it
    EXPECT_EQ(joined, whole);
    if (n == 5000) {
      EXPECT_GE(w.parts.size(), 2u);
    }

    // The same list as matches that point to its records: the same bytes.
    std::vector<dashboardMatch> matches;
    for (const Dashboard& d : list) {
      dashboardMatch& m = matches.emplace_back();
      // Matches point into list, so list must stay alive and unchanged until they are written.
      m.dashboard = &d;
      m.matchType = d.QueryMatchType;
      m.labels = &d.QueryMatchValues;
    }
    partsWriter mw;
    std::string matchPart;
    base::jsonWriter matchJSON(matchPart);
    EXPECT_TRUE(host::syncWait(writeDashboardsInParts(mw, matchJSON, matchPart, matches)));
    std::string matchJoined;
    for (const auto& p : mw.parts) matchJoined += p;
    EXPECT_EQ(matchJoined + matchPart, whole);
  }
}

TEST(writeDashboardsInParts, StopsWhenTheCallerIsGone) {
  std::vector<Dashboard> list = manyDashboards(5000);
  partsWriter w;
  w.refuseAfter = 1;
  std::string part;
  base::jsonWriter json(part);
  EXPECT_FALSE(host::syncWait(writeDashboardsInParts(w, json, part, list)));
  EXPECT_EQ(w.parts.size(), 1u);
  // Writing stopped after the refused part: the rest of the 5000 dashboards would have left far
  // more than 4096 bytes here.
  EXPECT_LT(part.size(), 4096u);
}

TEST(writeJSONError, WritesGoEncodedBodyAndReasonPhrase) {
  struct testCase {
    int status;
    std::string msg;
    std::string body;
  };
  const testCase cases[] = {
      {405, "method not allowed",
       "{\"message\":\"method not allowed\",\"status\":\"Method Not Allowed\"}\n"},
      {413, "http: request body too large",
       "{\"message\":\"http: request body too large\",\"status\":\"Request Entity Too Large\"}\n"},
      {400, "bad <type> & \"quote\"",
       "{\"message\":\"bad \\u003ctype\\u003e \\u0026 \\\"quote\\\"\",\"status\":\"Bad "
       "Request\"}\n"},
      {401, "", "{\"message\":\"\",\"status\":\"Unauthorized\"}\n"},
      {403, "x", "{\"message\":\"x\",\"status\":\"Forbidden\"}\n"},
      {500, "x", "{\"message\":\"x\",\"status\":\"Internal Server Error\"}\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.status);
    recorder w;
    writeJSONError(w, tc.status, tc.msg);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.headers["Content-Type"], std::vector<std::string>{"application/json"});
    EXPECT_EQ(w.body, tc.body);
  }
}

}  // namespace
}  // namespace plugin
