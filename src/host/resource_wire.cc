#include "host/resource_wire.h"

#include <string_view>

namespace host {

namespace {

// Field numbers of CallResourceResponse, StringList and a map entry (backend.proto).
constexpr uint32_t codeField = 1;
constexpr uint32_t headersField = 2;
constexpr uint32_t bodyField = 3;
constexpr uint32_t valuesField = 1;
constexpr uint32_t entryKeyField = 1;
constexpr uint32_t entryValueField = 2;

constexpr uint32_t varintType = 0;
constexpr uint32_t bytesType = 2;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putTag(std::string& out, uint32_t field, uint32_t type) { putVarint(out, field << 3 | type); }

// Size on the wire of a length-delimited field with a one-byte tag and `n` bytes of content.
size_t delimitedSize(size_t n) { return 1 + varintSize(n) + n; }

void putDelimited(std::string& out, uint32_t field, std::string_view data) {
  putTag(out, field, bytesType);
  putVarint(out, data.size());
  out.append(data);
}

}  // namespace

void appendResponseHead(std::string& out, int32_t code, const headerMap& headers) {
  if (code != 0) {
    putTag(out, codeField, varintType);
    // int32 is written as a 64-bit varint: a negative code takes ten bytes.
    putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(code)));
  }
  for (const auto& [key, values] : headers) {
    size_t list = 0;
    for (const auto& v : values) list += delimitedSize(v.size());
    putTag(out, headersField, bytesType);
    putVarint(out, delimitedSize(key.size()) + delimitedSize(list));
    putDelimited(out, entryKeyField, key);
    putTag(out, entryValueField, bytesType);
    putVarint(out, list);
    for (const auto& v : values) putDelimited(out, valuesField, v);
  }
}

void appendBodyPrefix(std::string& out, size_t bodyBytes) {
  putTag(out, bodyField, bytesType);
  putVarint(out, bodyBytes);
}

}  // namespace host
