#include "command_line.h"

#include <optional>
#include <string_view>

#include "base/secret_file.h"
#include "logger/logging.h"
#include "only_words.h"

namespace {

// The tag of the option lines, blank and all.
constexpr char kOptionTag[] = "<ParseArgs>--file-href ";

constexpr char kTokenTwice[] = "--jwt-token and --jwt-token-file cannot be given together";

// A second list would replace the first, and a restore of other components
// than asked would follow without a word.
constexpr char kOnlyTwice[] =
    "--only is given twice: name every component in one list (--only a,b)";

constexpr char kOnlyWithoutRestore[] =
    "--only narrows a restore or a check: give it with -r, -rf or --check";

}  // namespace

base::Error ParseArgs(config::Settings& settings, const std::vector<std::string>& args,
                      ValidWord valid_word, ValidWord narrowable) {
  bool valid = false;
  bool token_given = false;
  std::optional<std::string> token_file;
  bool only_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kOnlyOption) {
      // Its value names components, never a mode or an archive: "--only nvm"
      // alone must not pass for the old word "nvm".
      if (i + 1 >= args.size()) return base::Error::New(kWrongAppParameters);
      if (only_given) return base::Error::New(kOnlyTwice);
      only_given = true;
      ++i;
      continue;
    }
    if (valid_word(arg)) valid = true;
    if (arg == "--jwt-token" || arg == "--jwt-token-file" || arg == "--file-path" ||
        arg == "--upload-path") {
      // The option's value is examined again as the next argument, so the walk
      // moves on by one only.
      if (i + 1 >= args.size()) return base::Error::New(kWrongAppParameters);
      const std::string& value = args[i + 1];
      if (arg == "--jwt-token") {
        settings.JwtToken = value;
        token_given = true;
      } else if (arg == "--jwt-token-file") {
        token_file = value;
      } else if (arg == "--file-path") {
        settings.FileHref = value;
        logger::Debug(kOptionTag, value);
      } else {
        settings.UploadPath = settings.CloudRootURL + "/" + value;
        logger::Debug(kOptionTag, settings.UploadPath);
      }
    }
  }
  if (!valid) return base::Error::New(kWrongAppParameters);
  if (only_given) {
    if (!narrowable(args[0])) return base::Error::New(kOnlyWithoutRestore);
    base::Result<std::vector<std::string>> words = OnlyWords(settings, args);
    if (!words) return words.error();
  }
  if (token_file) {
    // Two sources of one secret: which one counts would be a guess.
    if (token_given) return base::Error::New(kTokenTwice);
    base::Result<std::string> token = base::ReadSecretFile(*token_file, 1);
    if (!token) return token.error();
    base::WipeSecret(settings.JwtToken);
    settings.JwtToken = std::move(*token);
  }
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

bool IsTokenValue(const std::vector<std::string>& args, size_t i) {
  return i > 0 && i < args.size() &&
         (args[i - 1] == "--jwt-token" || args[i - 1] == "--jwt-token-file");
}

std::string ArchiveArgument(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsTokenValue(args, i) || (i > 0 && args[i - 1] == kOnlyOption)) continue;
    if (args[i].find(".zip") != std::string::npos) return args[i];
  }
  return {};
}
