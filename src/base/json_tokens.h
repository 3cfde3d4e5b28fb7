// Go's JSON token syntax, checked on the raw text of one token: for readers that take their
// tokens from another parser (simdjson) and must accept and refuse exactly what Go's
// encoding/json does (json_reader.h holds the reader that decides everything itself).
//
// Pure functions; thread-safe.
//
//   isJSONNumber("-1.5e3")  // true;  isJSONNumber("01") is false
//   isJSONInt64("1e2")      // false: Go's int64 field takes no exponent
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

// JSON's white space: space, tab, newline and carriage return.
inline bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isJSONDigit(char c) { return c >= '0' && c <= '9'; }

// Go's number syntax, over all of s.
bool isJSONNumber(std::string_view s);

// A number an int64 field takes without a type error: no fraction or exponent, in range.
bool isJSONInt64Slow(std::string_view s);
inline bool isJSONInt64(std::string_view s) {
  const std::size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t digits = s.size() - sign;
  if (digits >= 1 && digits <= 18) {  // in range whatever the digits
    if (s[sign] == '0') return digits == 1;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(sign), s.end(), isJSONDigit);
  }
  return isJSONInt64Slow(s);
}

// The first '"' or '\\' from p on. REQUIRES: one follows, and at least 15 readable bytes after
// it (a padded input guarantees both inside one of its strings).
inline const char* findQuoteOrEscape(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

}  // namespace base
