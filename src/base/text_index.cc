#include "base/text_index.h"

#include <string.h>

#include <algorithm>

namespace base {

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
    const void* hit = ::memmem(base + from, joined_.size() - from, needle.data(), needle.size());
    if (hit == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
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
