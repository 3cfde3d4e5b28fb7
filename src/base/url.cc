#include "base/url.h"

namespace base {

std::string queryEscape(std::string_view s) { return std::string(s); }
void appendQueryEscape(std::string& out, std::string_view s) { out += s; }
std::string pathEscape(std::string_view s) { return std::string(s); }
result<std::string> queryUnescape(std::string_view s) { return std::string(s); }
result<std::string> pathUnescape(std::string_view s) { return std::string(s); }
void queryValues::add(std::string_view n, std::string_view v) { m_[std::string(n)].emplace_back(v); }
void queryValues::set(std::string_view n, std::string_view v) { m_[std::string(n)] = {std::string(v)}; }
std::string queryValues::get(std::string_view) const { return {}; }
const std::vector<std::string>& queryValues::values(std::string_view) const {
  static const std::vector<std::string> empty;
  return empty;
}
bool queryValues::has(std::string_view) const { return false; }
void queryValues::erase(std::string_view) {}
std::string queryValues::encode() const { return {}; }
parsedQuery parseQuery(std::string_view) { return {}; }
std::string url::escapedPath() const { return path; }
std::string url::escapedFragment() const { return fragment; }
std::string url::toString() const { return path; }
result<url> parseURL(std::string_view) { return newError("not implemented"); }

}  // namespace base
