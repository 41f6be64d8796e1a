#include "messaging/route_match.h"

#include "base/strings.h"

namespace messaging {

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  std::vector<std::string> route_levels = base::SplitText(route, '/');
  std::vector<std::string> topic_levels = base::SplitText(topic, '/');
  return match(route_levels, topic_levels);
}

bool match(std::span<const std::string> route, std::span<const std::string> topic) {
  while (true) {
    if (route.empty()) return topic.empty();
    // "#" also covers its parent level: a/# covers a.
    if (topic.empty()) return route.front() == "#";
    if (route.front() == "#") return true;
    if (route.front() != "+" && route.front() != topic.front()) return false;
    route = route.subspan(1);
    topic = topic.subspan(1);
  }
}

}  // namespace messaging
