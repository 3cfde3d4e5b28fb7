// Text helpers that reproduce Go's standard library byte for byte: UTF-8 decoding with Go's
// rules (every invalid byte is one U+FFFD), strconv.Quote, Unicode lower-casing per code point,
// strings.TrimSpace and a few ASCII helpers.
//
// All functions are pure and thread-safe.
//
//   base::goQuote("a\"b")            // "\"a\\\"b\""
//   base::toLowerUnicode("\xC4\xB0") // "i"  (U+0130 lower-cases to ASCII i)
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char32_t replacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took.
struct decodedRune {
  char32_t rune;
  int width;
};

// Decodes the first code point of `s` like Go's utf8.DecodeRuneInString: an invalid or truncated
// sequence, an overlong form or an encoded surrogate gives {U+FFFD, 1}.
// REQUIRES: !s.empty()
decodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF are written as U+FFFD.
void appendRune(std::string& out, char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isGoPrint(char32_t r);

// Go's unicode.IsSpace.
bool isGoSpace(char32_t r);

// Go's strconv.Quote (the form fmt's %q gives a string).
std::string goQuote(std::string_view s);
void appendGoQuote(std::string& out, std::string_view s);

// Unicode simple lower-case mapping per code point (Go's strings.ToLower); invalid UTF-8 bytes
// become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// The digits of hexadecimal numbers and escapes.
inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// The value of an ASCII hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII-only case changes; other bytes are copied unchanged.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// True when a and b are equal ignoring ASCII letter case.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace base
