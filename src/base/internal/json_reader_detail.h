// The templates behind base/json_reader.h's field helpers and decoders: member traits and the
// array readers. Include base/json_reader.h; nothing here is for use on its own.
//
// The reader is a template parameter (`Reader`, always base::jsonReader) so that this header
// needs only the declarations of the types it works on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class jsonReader;
template <class T>
class jsonRecordSpec;
template <class T>
struct jsonField;

namespace jsondetail {

template <class M>
struct memberTraits;
template <class C, class V>
struct memberTraits<V C::*> {
  using owner = C;
  using value = V;
};
template <auto M>
using ownerOf = typename memberTraits<decltype(M)>::owner;
template <auto M>
using valueOf = typename memberTraits<decltype(M)>::value;

template <class V>
struct optionalInner {
  using type = V;
};
template <class V>
struct optionalInner<std::optional<V>> {
  using type = V;
};

// Reads a JSON array into out, each element with decodeElem(reader, element); null clears it.
// Elements already present are decoded into (as Go reuses slice elements), the rest appended,
// the surplus removed.
template <class Reader, class U, class DecodeElem>
void decodeArray(Reader& r, std::vector<U>& out, std::string_view goType, DecodeElem&& decodeElem) {
  switch (r.beginArray(goType)) {
    case Reader::open::null:
      out.clear();
      return;
    case Reader::open::mismatch:
      return;
    case Reader::open::value:
      break;
  }
  std::size_t i = 0;
  while (r.nextElement()) {
    if (i >= out.size()) out.emplace_back();
    decodeElem(r, out[i]);
    ++i;
  }
  if (!r.failed()) out.resize(i);
}

// Reads a JSON array of records into out (see decodeArray).
template <class Reader, class U>
void decodeRecordArray(Reader& r, std::vector<U>& out, const jsonRecordSpec<U>& spec,
                       std::string_view goType) {
  decodeArray(r, out, goType,
              [&spec](Reader& rr, U& elem) { spec.decode(rr, elem, spec.goType()); });
}

void decodeStringArray(jsonReader& r, std::vector<std::string>& out, std::string_view goType,
                       std::string_view elemGoType);

// A field read by the reader's `Read` (readString, readBool, readInt64) into member M.
template <auto M, auto Read>
jsonField<ownerOf<M>> scalarField(std::string_view name, std::string_view goType) {
  using T = ownerOf<M>;
  return {name,
          [](jsonReader& r, T& obj, const jsonField<T>& f) { (r.*Read)(obj.*M, f.goType); },
          goType,
          {},
          nullptr};
}

}  // namespace jsondetail

}  // namespace base
