/*
 * Plain splitting and joining with no quoting: joining the pieces of a split with the same
 * separator gives the text back.
 */
#include "base/strings.h"

namespace base {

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
    // After a trailing separator this equals text.size(), where substr still yields the empty last
    // piece.
    start = end + 1;
  }
}

std::string JoinText(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += sep;
    text += pieces[i];
  }
  return text;
}

}  // namespace base
