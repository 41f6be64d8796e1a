#include "util/parse_args.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "logger/logging.h"

namespace util {
namespace {

constexpr std::array<std::string_view, 9> kAcceptedWords = {
    "-b", "-f", "-l", "-r", "-rf", "nvm", "--list", "quorith", "--check"};

// The tag of the option lines, blank and all.
constexpr char kOptionTag[] = "<ParseArgs>--file-href ";

}  // namespace

Error ParseArgs(config::Settings& settings, const std::vector<std::string>& args) {
  bool valid = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(kAcceptedWords.begin(), kAcceptedWords.end(), arg) != kAcceptedWords.end()) {
      valid = true;
    }
    if (arg == "--jwt-token" || arg == "--file-path" || arg == "--upload-path") {
      // The option's value is examined again as the next argument, so the walk
      // moves on by one only.
      if (i + 1 >= args.size()) return Error::New(kWrongAppParameters);
      const std::string& value = args[i + 1];
      if (arg == "--jwt-token") {
        settings.JwtToken = value;
      } else if (arg == "--file-path") {
        settings.FileHref = value;
        logger::Debug(kOptionTag, value);
      } else {
        settings.UploadPath = settings.CloudRootURL + "/" + value;
        logger::Debug(kOptionTag, settings.UploadPath);
      }
    }
    if (arg.find(".zip") != std::string::npos) valid = true;
  }
  if (!valid) return Error::New(kWrongAppParameters);
  return {};
}

void HideTokenArguments(int argc, char** argv) {
  // Positions first: a value that is itself "--jwt-token" is blanked too, and
  // must still count as an option name for the value after it.
  std::vector<int> values;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--jwt-token") values.push_back(i + 1);
  }
  for (int i : values) {
    for (char* c = argv[i]; *c != '\0'; ++c) *c = 'x';
  }
}

}  // namespace util
