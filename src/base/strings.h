// Small text helpers shared by the manifest reader and the topic matcher.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Splits text at every `sep`; an empty text is one empty piece, and a `sep` at
// either end gives an empty piece there.
std::vector<std::string> SplitText(std::string_view text, char sep);

// The pieces with `sep` between them, as the log lines that name several
// components or services write them ("nvm, quorith").
std::string JoinText(const std::vector<std::string>& pieces, std::string_view sep);

}  // namespace base
