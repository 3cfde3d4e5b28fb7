// The analytics server's list answers ({"data": [...]}), through the decode step of the client's
// fetchList and the label matching rule the resolvers apply to the names. Checks that names
// written as JSON read back unchanged and that the label sets hold only names that match.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_writer.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "plugin/lumeno_client.h"
#include "plugin/simple_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view field : {"name", "protocol"}) {
    auto names = plugin::namesFromLumenoAnswer(body, "/api/epg_fr/labels/services/", field);
    if (!names.ok()) return 0;
    std::string json;
    base::jsonWriter w(json);
    w.beginArray();
    for (const auto& n : *names) w.string(n);
    w.endArray();
    fuzz::checkCanonicalJSON(json, "names");

    for (std::string_view text : {"a", "WEB", "\xc3\x9f"}) {
      const std::string needle = base::toLowerUnicode(text);
      for (const plugin::tagMap& set : plugin::filterAndMap(*names, text, "service")) {
        fuzz::check(set.size() == 1 && set.count("service") == 1, "one service label per set");
        fuzz::check(base::toLowerUnicode(set.at("service")).find(needle) != std::string::npos,
                    "a label set holds a name that does not contain the text");
      }
    }
  }
  return 0;
}
