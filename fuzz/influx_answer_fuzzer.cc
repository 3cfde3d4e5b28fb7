// InfluxDB's query answers, through the decode step of the client's queryTagValues. Each value
// found is then used as the protocol resolver uses ports: written into the single-quoted
// literal of a transport statement. Checks that values are distinct and that InfluxQL's string
// scanner reads the literal back to the value, ending exactly at the closing quote (a value
// cannot end the literal early); a raw line break is the one thing InfluxQL refuses inside it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "plugin/influx_client.h"
#include "plugin/protocol_resolver.h"

namespace {

// InfluxQL's ScanString over `s`, which starts after the opening quote: the value and the
// number of bytes read through the closing quote, or npos for a bad string or escape.
std::pair<std::string, std::size_t> scanInfluxString(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    base::decodedRune d = base::decodeRune(s.substr(i));
    i += d.width;
    if (d.rune == '\'') return {out, i};
    if (d.rune == '\n') return {out, std::string_view::npos};
    if (d.rune == '\\') {
      if (i >= s.size()) return {out, std::string_view::npos};
      const char next = s[i++];
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        default:
          return {out, std::string_view::npos};
      }
      continue;
    }
    base::appendRune(out, d.rune);
  }
  return {out, std::string_view::npos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto values = plugin::tagValuesFromInfluxAnswer(body);
  if (!values.ok()) return 0;
  std::set<std::string> seen(values->begin(), values->end());
  fuzz::check(seen.size() == values->size(), "tag values are not distinct");

  const plugin::influxProtocolConfig source{"tcp", "tcp_timeslice_summary_application_port"};
  const std::string prefix =
      "SHOW TAG VALUES FROM \"tcp_timeslice_summary_application_port\" WITH KEY = "
      "ip_protocol_name WHERE application_port = '";
  for (const std::string& port : *values) {
    const std::string statement = source.transportQuery(port);
    fuzz::check(statement.starts_with(prefix), "transport statement changed its form");
    std::string_view literal = std::string_view(statement).substr(prefix.size());
    auto [read, used] = scanInfluxString(literal);
    if (port.find('\n') != std::string::npos) {
      fuzz::check(used == std::string_view::npos, "a line break ends InfluxQL's string");
      continue;
    }
    fuzz::check(used == literal.size(), "the port ends the quoted literal early");
    fuzz::checkEqual(read, fuzz::validUTF8(port), "the quoted port reads back changed");
  }
  return 0;
}
