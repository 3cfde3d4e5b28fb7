#include "base/text.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "support/go_vectors.h"

namespace base {
namespace {

using testsupport::fromHex;
using testsupport::goVectors;

TEST(goQuote, MatchesGoVectors) {
  for (auto v : goVectors("quote").get_array()) {
    std::string in = fromHex(std::string_view(v["in_hex"]));
    SCOPED_TRACE(std::string_view(v["in_hex"]));
    EXPECT_EQ(goQuote(in), std::string_view(v["out"]));
  }
}

TEST(goQuote, EscapesNonPrintableRunes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable in Go
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag: a format character
      {"\xE2\x82", R"("\xe2\x82")"},            // truncated sequence: one \x per byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(goQuote(c.in), c.want);
  }
}

TEST(toLowerUnicode, MatchesGoVectors) {
  for (auto v : goVectors("to_lower").get_array()) {
    SCOPED_TRACE(std::string_view(v["in_hex"]));
    EXPECT_EQ(toLowerUnicode(fromHex(std::string_view(v["in_hex"]))),
              fromHex(std::string_view(v["out_hex"])));
  }
}

TEST(decodeRune, RejectsWhatGoRejects) {
  struct {
    std::string in;
    char32_t rune;
    int width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", replacementChar, 1},          // overlong
      {"\xED\xA0\x80", replacementChar, 1},      // encoded surrogate
      {"\xF4\x90\x80\x80", replacementChar, 1},  // above U+10FFFF
      {"\xE2\x82", replacementChar, 1},          // truncated
      {"\x80", replacementChar, 1},
  };
  for (const auto& c : cases) {
    decodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

TEST(trimSpace, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n net \r\n"), "net");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("a\xFF "), "a\xFF");  // an invalid byte is not space
  EXPECT_EQ(trimSpace("\xC3\xA9 "), "\xC3\xA9");
}

TEST(asciiHelpers, ChangeOnlyASCIILetters) {
  EXPECT_EQ(toUpperASCII("or \xC3\xA9"), "OR \xC3\xA9");
  EXPECT_EQ(toLowerASCII("AnD"), "and");
  EXPECT_TRUE(equalFoldASCII("Or", "oR"));
  EXPECT_FALSE(equalFoldASCII("or", "orr"));
}

}  // namespace
}  // namespace base
