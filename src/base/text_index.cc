#include "base/text_index.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {

// memmem, faster for the short needles of type-ahead: sixteen places at a time are tested for the
// needle's first and last byte, and only where both fit are the bytes between compared.
const char* findBytes(const char* hay, std::size_t n, std::string_view needle) {
  const std::size_t k = needle.size();
#if defined(__SSE2__)
  if (k >= 2 && n >= k + 15) {
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    std::size_t i = 0;
    // Each step reads hay[i, i + 16) and hay[i + k - 1, i + k + 15).
    for (; i + k + 15 <= n; i += 16) {
      const __m128i atFirst =
          _mm_cmpeq_epi8(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i)));
      const __m128i atLast =
          _mm_cmpeq_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1)));
      auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(atFirst, atLast)));
      while (candidates != 0) {
        const char* at = hay + i + static_cast<std::size_t>(__builtin_ctz(candidates));
        if (std::memcmp(at + 1, needle.data() + 1, k - 2) == 0) return at;
        candidates &= candidates - 1;
      }
    }
    const void* rest = ::memmem(hay + i, n - i, needle.data(), k);
    return static_cast<const char*>(rest);
  }
#endif
  return static_cast<const char*>(::memmem(hay, n, needle.data(), k));
}

}  // namespace

void textIndex::reserve(std::size_t texts, std::size_t bytes) {
  starts_.reserve(texts + 1);
  joined_.reserve(bytes + texts);
}

void textIndex::add(std::string_view text) {
  if (starts_.empty()) starts_.push_back(0);
  if (text.find('\0') != std::string_view::npos) hasNUL_ = true;
  joined_.append(text);
  joined_.push_back('\0');
  starts_.push_back(joined_.size());
}

void textIndex::forEachContaining(std::string_view needle,
                                  absl::FunctionRef<void(std::size_t)> f) const {
  const std::size_t n = size();
  if (needle.empty()) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  if (hasNUL_ || needle.find('\0') != std::string_view::npos) {
    // A match could then span the separator: look text by text.
    for (std::size_t i = 0; i < n; ++i) {
      if ((*this)[i].find(needle) != std::string_view::npos) f(i);
    }
    return;
  }
  // Without '\0' in either, a match lies inside one text.
  const char* const base = joined_.data();
  std::size_t from = 0;
  while (from < joined_.size()) {
    const char* hit = findBytes(base + from, joined_.size() - from, needle);
    if (hit == nullptr) return;
    const auto at = static_cast<std::size_t>(hit - base);
    // The text holding `at`: the last start at or before it.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) -
                                 starts_.begin()) -
        1;
    f(i);
    from = starts_[i + 1];  // one call per text, however often it holds the needle
  }
}

}  // namespace base
