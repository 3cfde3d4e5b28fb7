/*
 * Answers what a search needs to know about its type from fixed tables. Callers use the answers
 * together: tag i of a type is filled from part i of the split value, under the name
 * `tagVariableName` gives. The tables have static storage, so the spans and views handed out stay
 * valid for the whole run.
 */
#include "plugin/v1/constants.h"

#include <array>

namespace plugin::v1 {
namespace {

constexpr std::array<std::string_view, 1> serviceTags{"search-service"};
constexpr std::array<std::string_view, 1> locationTags{"search-location"};
constexpr std::array<std::string_view, 1> monitoringPointTags{"search-monitoring_point"};
// The order is part of the contract: swapping these two would swap the transport and the protocol
// in the links.
constexpr std::array<std::string_view, 2> protocolTags{"search-transport", "search-protocol"};
constexpr std::array<std::string_view, 1> ipTags{"search-ip"};
// The Conversation page carries this tag, so a conversation search reaches it like the other
// details pages.
constexpr std::array<std::string_view, 1> conversationTags{"search-conversation"};

}  // namespace

std::span<const std::string_view> searchTypeTags(std::string_view type) {
  if (type == searchTypeService) return serviceTags;
  if (type == searchTypeLocation) return locationTags;
  if (type == searchTypeMonitoringPoint) return monitoringPointTags;
  if (type == searchTypeProtocol) return protocolTags;
  if (type == searchTypeIP) return ipTags;
  if (type == searchTypeConversation) return conversationTags;
  return {};
}

std::string_view searchTypeSeparators(std::string_view type) {
  if (type == searchTypeService || type == searchTypeLocation ||
      type == searchTypeMonitoringPoint || type == searchTypeProtocol) {
    return ".";
  }
  if (type == searchTypeIP) return "_";
  return {};
}

std::string_view tagVariableName(std::string_view tag) {
  // Cuts seven characters without checking them: "search-monitoring_point" gives
  // "monitoring_point". A tag shorter than the prefix makes `substr` throw.
  return tag.substr(searchTagPrefix.size());
}

}  // namespace plugin::v1
