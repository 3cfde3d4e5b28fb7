// The constant vocabulary of the older query-string search interface: its search types, the tags
// a dashboard must carry for a typed search, the separators of compound values, and Grafana's
// fixed search address.
//
// These tables belong to the legacy unit only; the current routes have their own. Everything here
// is immutable and safe to read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plugin::v1 {

// The kind of a search: "title", "ip", "service", "location", "monitoring_point", "protocol",
// "conversation", or "" when the request names none.
using SearchType = std::string;

// The kind of a dashboard: what Grafana's search reports ("dash-db", ...) or "scene-db".
using Type = std::string;

inline constexpr std::string_view searchTypeTitle = "title";
inline constexpr std::string_view searchTypeIP = "ip";
inline constexpr std::string_view searchTypeService = "service";
inline constexpr std::string_view searchTypeLocation = "location";
inline constexpr std::string_view searchTypeMonitoringPoint = "monitoring_point";
inline constexpr std::string_view searchTypeProtocol = "protocol";
inline constexpr std::string_view searchTypeConversation = "conversation";

inline constexpr std::string_view typeSceneDB = "scene-db";

// Every tag that takes part in typed search begins with this prefix; the rest of the tag names
// the dashboard variable that receives the search value.
inline constexpr std::string_view searchTagPrefix = "search-";

// Grafana's dashboard search on this host. Not configurable.
inline constexpr std::string_view GRAFANA_SEARCH_API = "http://127.0.0.1:3000/api/search";

// The tags, in order, that a dashboard must carry to be found by a search of `type`; empty for
// types without tags ("title", "", unknown types).
std::span<const std::string_view> searchTypeTags(std::string_view type);

// The separator of compound values of `type`, or "" when the type has none.
std::string_view searchTypeSeparators(std::string_view type);

// The dashboard variable a search tag fills: the tag without "search-".
// REQUIRES: tag begins with "search-".
std::string_view tagVariableName(std::string_view tag);

}  // namespace plugin::v1
