#include "base/ip.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/go_vectors.h"

namespace base {
namespace {

TEST(isValidIPText, MatchesGoVectors) {
  for (auto v : testsupport::goVectors("ip_valid").get_array()) {
    std::string_view in = v["in"];
    EXPECT_EQ(isValidIPText(in), bool(v["valid"])) << in;
  }
}

TEST(isValidIPText, EllipsisAndGroupLimits) {
  struct {
    const char* in;
    bool valid;
  } cases[] = {
      {"1:2:3:4:5:6:7::", true},
      {"::1:2:3:4:5:6:7", true},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4::5:6:7:8", false},  // "::" must stand for a group
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:1.2.3.4", false},
      {"::1.2.3.4", true},
      {"1::", true},
      {"12345::", false},
      {":1::", false},
      {"1:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIPText(c.in), c.valid) << c.in;
}

TEST(isValidIPText, GoReadsGroupsOfAnyLengthThatFit) {
  struct {
    const char* in;
    bool valid;
  } cases[] = {
      {"00001::", true},                         // leading zeros beyond four digits
      {"2001:db8::00000000000000000001", true},  // as many as there are
      {"::0ffff:1.2.3.4", true},                 // before an IPv4 part too
      {"10000::", false},                        // over 0xFFFF
      {"::00001.2.3.4", false},                  // an IPv4 part keeps its own rule on leading zeros
      {"1.2.3.00004", false},                    // and so does an IPv4 address
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIPText(c.in), c.valid) << c.in;
  EXPECT_FALSE(isValidIPText(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace base
