#include "base/text.h"

namespace base {
decodedRune decodeRune(std::string_view) { return {kReplacementChar, 1}; }
void appendRune(std::string&, char32_t) {}
bool isGoPrint(char32_t) { return false; }
bool isGoSpace(char32_t) { return false; }
std::string goQuote(std::string_view s) { return std::string(s); }
void appendGoQuote(std::string& out, std::string_view s) { out += s; }
std::string toLowerUnicode(std::string_view s) { return std::string(s); }
std::string toLowerASCII(std::string_view s) { return std::string(s); }
std::string toUpperASCII(std::string_view s) { return std::string(s); }
bool equalFoldASCII(std::string_view a, std::string_view b) { return a == b; }
std::string_view trimSpace(std::string_view s) { return s; }
}  // namespace base
