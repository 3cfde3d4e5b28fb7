// The reference vectors (go-vectors.json): cases with the answers Go's standard library gives,
// one named table per behaviour. Byte strings that are not valid JSON text are stored as hex in
// fields ending in "_hex"; fromHex gives back the bytes.
//
// The file is read and parsed once, on first use; the elements stay valid for the whole run and
// may be read from any thread.
//
//   for (auto v : testsupport::goVectors("quote").get_array()) {
//     std::string in = testsupport::fromHex(std::string_view(v["in_hex"]));
//     EXPECT_EQ(goQuote(in), std::string_view(v["out"]));
//   }
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace testsupport {

// The table named `name`; throws (failing the calling test) when the file or the table is
// missing.
simdjson::dom::element goVectors(std::string_view name);

// The bytes of a hex string of two digits a byte ("e282ac" gives "\xe2\x82\xac").
std::string fromHex(std::string_view hex);

}  // namespace testsupport
