// What the fuzz targets share: property checks that abort with a message (libFuzzer then keeps the
// input as a crash artifact), a JSON re-reader for answers we write, fixtures, and a response
// writer that records what a handler wrote.
//
// Everything here runs on the fuzzing thread only; nothing is thread-safe beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/http.h"
#include "plugin/dashboard_json.h"

namespace fuzz {

// Prints what failed (with the two texts that disagree, escaped) and aborts.
[[noreturn]] void fail(std::string_view what, std::string_view got = {},
                       std::string_view want = {});

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}
inline void checkEqual(std::string_view got, std::string_view want, std::string_view what) {
  if (got != want) fail(what, got, want);
}

// The text as our JSON writer and Go's encoder see it: every byte that is not part of valid
// UTF-8 becomes U+FFFD.
std::string validUTF8(std::string_view s);

// Checks that `doc` is one JSON value (and at most one trailing newline) that our reader takes,
// in the form our writer and Go's HTML-escaping encoder give: no space, and each character of a
// string written the one way they write it.
void checkCanonicalJSON(std::string_view doc, std::string_view what);

// writeDashboards of `list`, checked to be canonical and to read back to `list` field by field
// (strings as validUTF8 of the originals).
std::string checkedDashboardsJSON(const std::vector<plugin::Dashboard>& list,
                                  std::string_view what);

// The same bytes for both lists, written with writeDashboards (two ways of computing one answer).
void checkSameDashboards(const std::vector<plugin::Dashboard>& got,
                         const std::vector<plugin::Dashboard>& want, std::string_view what);

// Checks that the JSON error answer of the current routes (writeJSONError) is canonical JSON.
void checkErrorAnswer(int status, const std::string& msg);

// A Grafana dashboard list to search in: details pages of every search type (links absolute,
// relative, with queries, fragments and escapes; one that does not parse), a starred one and
// some without search tags.
const std::vector<plugin::Dashboard>& grafanaFixture();
// The same as Grafana's search API would answer it.
std::string_view grafanaFixtureJSON();

// A response writer that keeps what the handler wrote.
class recorder final : public host::responseWriter {
 public:
  host::headerMap& header() override { return headers; }
  void writeHeader(int s) override {
    if (wrote_) return;
    status = s;
    wrote_ = true;
  }
  void write(std::string_view data) override {
    wrote_ = true;
    body.append(data);
  }

  host::headerMap headers;
  int status = 200;
  std::string body;

 private:
  bool wrote_ = false;
};

// Input split at NUL bytes (no NUL: one part).
std::vector<std::string_view> splitAtNUL(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
