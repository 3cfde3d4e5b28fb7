// The scanner of JSON string literals that the reader (base/json_reader.h) runs: Go's rules,
// escapes resolved, an unpaired surrogate escape and each invalid UTF-8 byte decoded as U+FFFD.
// Its outcome names where it stopped and, on failure, Go's words for the place, so that the
// reader can write Go's error texts. Pure and thread-safe.
#pragma once

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

// Classes of bytes inside a string literal: 0 plain ASCII, 1 '"', 2 '\\', 3 control, 4 non-ASCII.
struct jsonStringClasses {
  unsigned char cls[256];
  constexpr jsonStringClasses() : cls() {
    for (int c = 0; c < 256; ++c) {
      cls[c] = c < 0x20 ? 3 : c == '"' ? 1 : c == '\\' ? 2 : c >= 0x80 ? 4 : 0;
    }
  }
};
inline constexpr jsonStringClasses jsonStringClass;

// Advances p over plain ASCII string bytes (class 0), sixteen at a time where possible.
inline const char* skipPlainStringBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: control bytes and bytes >= 0x80 are both below 0x20.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && jsonStringClass.cls[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// How a scan ended.
struct jsonStringScan {
  enum class outcome {
    closed,  // `at` is the byte after the closing quote
    syntax,  // the byte at `at` may not stand there; `where` says where it stood
    eof,     // the input ended at `at`; `where` names the escape it ended in, or is nullptr
  };
  outcome result = outcome::closed;
  const char* at = nullptr;
  const char* where = nullptr;
};

// Scans the literal whose opening quote is at `p`, appending its decoded text to `out` when `out`
// is not null (a literal only skipped is not decoded).
// REQUIRES: p < end and *p == '"'
jsonStringScan scanJSONString(const char* p, const char* end, std::string* out);

}  // namespace base
