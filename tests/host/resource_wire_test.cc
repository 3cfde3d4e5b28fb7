/*
 * Checks hand-written CallResourceResponse bytes against protobuf itself. A response is built as
 * its head, then a body prefix holding the length, then the raw body; protobuf parses the result
 * and the fields must equal the input. Where the byte order is predictable, the bytes are also
 * compared with protobuf's own serialization.
 */
#include "host/resource_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "backend.pb.h"

namespace host {
namespace {

struct wireCase {
  const char* name;
  int32_t code;
  headerMap headers;
  std::string body;
};

// What protobuf reads back from the hand-written bytes, as the plugin's own types.
struct decoded {
  int32_t code = 0;
  headerMap headers;
  std::string body;
};

decoded parse(const std::string& bytes) {
  pluginv2::CallResourceResponse m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  decoded d{m.code(), {}, m.body()};
  for (const auto& [k, list] : m.headers()) {
    // Indexing creates the entry even when the list holds no values, so {"X-Empty", {}} comes back
    // as a key with an empty vector and can equal the input.
    d.headers[k].assign(list.values().begin(), list.values().end());
  }
  return d;
}

std::string protobufBytes(const wireCase& c) {
  pluginv2::CallResourceResponse m;
  m.set_code(c.code);
  for (const auto& [k, values] : c.headers) {
    // Indexing adds the header before its values, so a header without values is serialized too.
    auto& list = (*m.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  m.set_body(c.body);
  return m.SerializeAsString();
}

TEST(resourceWire, ParsesToTheMessageProtobufWouldWrite) {
  const std::string long300(300, 'x');  // lengths over 127 take two-byte varints
  const wireCase cases[] = {
      {"status only", 200, {}, ""},
      {"no status", 0, {{"Content-Type", {"application/json"}}}, "{}"},
      {"negative status", -1, {}, "x"},
      {"large status", 1 << 30, {}, ""},
      {"several headers and values",
       404,
       {{"Content-Type", {"text/plain; charset=utf-8"}},
        {"Set-Cookie", {"a=1", "b=2", ""}},
        {"X-Content-Type-Options", {"nosniff"}}},
       "404 page not found\n"},
      {"empty key and empty value list", 200, {{"", {}}, {"X-Empty", {}}}, ""},
      {"long key, value and body", 200, {{long300, {long300, long300}}}, long300 + long300},
      // Header strings are UTF-8 (protobuf refuses others); a body is any bytes.
      {"non-ASCII bytes", 200, {{"X-N\xc3\xa4me", {"\xe2\x82\xac"}}}, "\xc3\x28\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    // The order matters: the prefix announces c.body.size() bytes, so the body has to follow it
    // directly or protobuf would take other bytes for it.
    appendResponseHead(bytes, c.code, c.headers);
    appendBodyPrefix(bytes, c.body.size());
    bytes += c.body;
    decoded d = parse(bytes);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.headers, c.headers);
    EXPECT_EQ(d.body, c.body);
    // With at most one header protobuf's own order is fixed, so its bytes must be ours.
    if (c.headers.size() <= 1 && !c.body.empty()) {
      EXPECT_EQ(bytes, protobufBytes(c));
    }
  }
}

TEST(resourceWire, LaterPartsCarryOnlyTheBody) {
  std::string bytes;
  appendBodyPrefix(bytes, 5);
  bytes += "hello";
  decoded d = parse(bytes);
  EXPECT_EQ(d.code, 0);
  EXPECT_TRUE(d.headers.empty());
  EXPECT_EQ(d.body, "hello");

  // Zero status and no headers are what a parser assumes for absent fields, so the head adds no
  // bytes.
  std::string empty;
  appendResponseHead(empty, 0, {});
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace host
