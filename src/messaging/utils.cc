#include "messaging/utils.h"

namespace messaging {

std::vector<std::string> SplitText(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  std::vector<std::string> route_levels = SplitText(route, '/');
  std::vector<std::string> topic_levels = SplitText(topic, '/');
  return match(route_levels, topic_levels);
}

bool match(std::span<const std::string> route, std::span<const std::string> topic) {
  while (true) {
    if (route.empty()) return topic.empty();
    // "#" also covers its parent level: a/# covers a.
    if (topic.empty()) return route.front() == "#";
    // Whatever follows "#" is not looked at, so a/#/c covers a/x/y.
    if (route.front() == "#") return true;
    if (route.front() != "+" && route.front() != topic.front()) return false;
    route = route.subspan(1);
    topic = topic.subspan(1);
  }
}

}  // namespace messaging
