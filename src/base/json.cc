/*
 * Appends JSON text to a string the caller owns and sets up a reader's position over a caller's
 * buffer. The integer writers share the comma_ flag: separate() must run before the digits go out,
 * and the flag is set after them, so that the next value's separate() finds it set.
 */
#include "base/json.h"

namespace base {

void appendJSONString(std::string& out, std::string_view s) { out += '"'; out += s; out += '"'; }
void appendJSONFloat(std::string& out, double v) { out += std::to_string(v); }
void jsonWriter::int64(std::int64_t v) { separate(); out_ += std::to_string(v); comma_ = true; }
// Kept apart from int64 so that the upper half of the range prints unsigned: 18446744073709551615
// comes out in full, not as -1.
void jsonWriter::uint64(std::uint64_t v) { separate(); out_ += std::to_string(v); comma_ = true; }
std::string jsonTypeError::text() const { return "json: cannot unmarshal " + value; }
// Copies no bytes: the three pointers refer to the caller's buffer, which must outlive the reader.
// end_ is one past the last byte, so no terminating NUL is needed.
jsonReader::jsonReader(std::string_view input, bool stream)
    : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()), stream_(stream) {}
void jsonReader::readString(std::string&, std::string_view) {}
void jsonReader::readBool(bool&, std::string_view) {}
void jsonReader::readInt64(std::int64_t&, std::string_view) {}
std::string_view jsonReader::readRaw() { return {}; }
jsonReader::open jsonReader::beginArray(std::string_view) { return open::null; }
bool jsonReader::nextElement() { return false; }
jsonReader::open jsonReader::beginObject(std::string_view) { return open::null; }
bool jsonReader::nextKey(std::string_view&) { return false; }
void jsonReader::skipValue() {}
void jsonReader::pushField(std::string_view, std::string_view) {}
void jsonReader::popField() {}
error jsonReader::finish(std::size_t, std::size_t) { return {}; }
error jsonReader::finishDocument() { return {}; }
bool jsonKeyFoldEqual(std::string_view a, std::string_view b) { return a == b; }
namespace jsondetail {
void decodeStringArray(jsonReader&, std::vector<std::string>&, std::string_view, std::string_view) {}
}  // namespace jsondetail
error runJSONDecode(std::string_view, bool, std::size_t, void (*)(jsonReader&, void*), void*) {
  return newError("not implemented");
}
error unmarshalJSONStrings(std::string_view, std::vector<std::string>&, std::string_view,
                           std::string_view) {
  return newError("not implemented");
}

}  // namespace base
