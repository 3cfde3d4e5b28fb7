// A list of texts searched for one substring at a time, as type-ahead does on every keystroke:
// the texts are kept end to end in one block, so a search is a handful of memmem calls over that
// block rather than one find per text.
//
//   base::textIndex idx;
//   for (const std::string& v : values) idx.add(base::toLowerUnicode(v));
//   idx.forEachContaining("svc-12", [&](std::size_t i) { ... values[i] ... });
//
// Built once, then only read: any number of threads may search it at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"

namespace base {

class textIndex {
 public:
  textIndex() = default;

  void add(std::string_view text);
  void reserve(std::size_t texts, std::size_t bytes);

  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(joined_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
  }

  // Calls `f` with the position of every text that contains `needle`, in order (every text when
  // `needle` is empty), exactly as `text.find(needle) != npos` would pick them.
  void forEachContaining(std::string_view needle, absl::FunctionRef<void(std::size_t)> f) const;

 private:
  std::string joined_;               // each text followed by '\0'
  std::vector<std::size_t> starts_;  // where each text starts, then joined_.size()
  bool hasNUL_ = false;              // some text holds '\0': search text by text
};

}  // namespace base
