#include "base/text.h"

#include <unicode/uchar.h>

namespace base {

decodedRune decodeRune(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned c0 = b[0];
  if (c0 < 0x80) return {c0, 1};
  // Width 1 makes callers step over a single byte and try again at the next. It also tells an
  // error from a real U+FFFD in the input, which is three bytes wide, so callers test the width
  // and not the rune.
  constexpr decodedRune bad{replacementChar, 1};
  // Valid second-byte ranges follow Go's acceptRanges (no overlongs, surrogates or > U+10FFFF).
  if (c0 < 0xC2) return bad;
  if (c0 < 0xE0) {
    // The length is tested before the byte is read, here and below, so a sequence cut off by the
    // end of the view gives bad without reading past it. C4 B0 yields 0x04 << 6 | 0x30 = 0x130.
    if (n < 2 || (b[1] & 0xC0) != 0x80) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b[1] & 0x3F)), 2};
  }
  // Four lead bytes narrow the second byte: after E0 a value below A0 would be overlong, after ED
  // one above 9F a surrogate, after F0 one below 90 overlong, and after F4 one above 8F beyond
  // U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (c0 < 0xF0) {
    if (n < 2 || b[1] < lo || b[1] > hi) return bad;
    if (n < 3 || (b[2] & 0xC0) != 0x80) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F)), 3};
  }
  if (c0 > 0xF4) return bad;
  if (n < 2 || b[1] < lo || b[1] > hi) return bad;
  if (n < 3 || (b[2] & 0xC0) != 0x80) return bad;
  if (n < 4 || (b[3] & 0xC0) != 0x80) return bad;
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 |
                                (b[3] & 0x3F)),
          4};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Must come before the length is chosen, so that the replacement is written in its own
  // three-byte form.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = replacementChar;
  if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isGoPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isGoSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

void appendEscapedRune(std::string& out, char32_t r) {
  // Both characters are printable, so they have to be caught before the isGoPrint test, which
  // would write them bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isGoPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += lowerHexDigits[(r >> 4) & 0xF];
    out += lowerHexDigits[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    // Takes one hex digit per step from the top: 0xA0 gives 0, 0, a, 0.
    for (int s = 12; s >= 0; s -= 4) out += lowerHexDigits[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += lowerHexDigits[(r >> s) & 0xF];
  }
}

}  // namespace

void appendGoQuote(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      appendEscapedRune(out, c);
      s.remove_prefix(1);
      continue;
    }
    decodedRune d = decodeRune(s);
    // The original byte is kept as an escape, FF as \xff, rather than turned into U+FFFD.
    if (d.width == 1) {  // invalid byte
      out += "\\x";
      out += lowerHexDigits[c >> 4];
      out += lowerHexDigits[c & 0xF];
    } else {
      appendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendGoQuote(out, s);
  return out;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      s.remove_prefix(1);
      continue;
    }
    decodedRune d = decodeRune(s);
    // The length can change: U+0130 shrinks from two bytes to one, and an invalid byte grows to
    // the three of U+FFFD. Offsets into the result therefore do not carry over to the input.
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    s.remove_prefix(d.width);
  }
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    decodedRune d = decodeRune(s);
    // An invalid byte decodes to U+FFFD, which is not a space: trimming stops there, as in Go.
    if (!isGoSpace(d.width == 1 && static_cast<unsigned char>(s[0]) >= 0x80 ? replacementChar
                                                                            : d.rune))
      break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back).
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes: for a final U+3000 (E3 80 80) start moves two places and
    // stops at E3.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    decodedRune d = decodeRune(s.substr(start));
    // A cut-off E3 80 at the end decodes with width 1, which does not reach the end of the view,
    // so trimming stops.
    if (start + d.width != s.size()) {
      break;  // last byte is not the end of a valid code point: not a space
    }
    if (!isGoSpace(d.rune) || (d.width == 1 && static_cast<unsigned char>(s[start]) >= 0x80)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace base
