/*
 * Serves the reference tables from one parsed document and decodes their hex strings.
 */
#include "support/go_vectors.h"

#include <string>

#include "support.h"

namespace testsupport {

simdjson::dom::element goVectors(std::string_view name) {
  // Static because root points into the parser's memory.
  static simdjson::dom::parser parser;
  static const simdjson::padded_string json = simdjson::padded_string::load(goVectorsPath());
  static const simdjson::dom::element root = parser.parse(json);
  return root[name];
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // A lone last digit is ignored: "e28" gives the single byte 0xe2.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace testsupport
