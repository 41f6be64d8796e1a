/*
 * Checks the option's text against the configured components, then applies the resulting words to
 * an archive's list or to a copy of the settings. An empty option value is refused rather than
 * returned as an empty list, which OnlyWords keeps for "option not given".
 */
#include "only_words.h"

#include <algorithm>

#include "base/strings.h"

base::Result<std::vector<std::string>> ParseOnlyWords(const config::Settings& settings,
                                                      const std::string& value) {
  if (value.empty()) {
    return std::unexpected(base::Error::New(
        "--only needs a list of components: quorith, nvm or an app (stowline -l lists them)"));
  }
  std::vector<std::string> words;
  for (const std::string& word : base::SplitText(value, ',')) {
    if (word.empty()) {
      return std::unexpected(
          base::Error::New("--only " + value + ": an empty word in the list of components"));
    }
    // Runs before the repeat check below, and the first unknown word ends the parse, so later ones
    // go unreported.
    if (word != "quorith" && word != "nvm" && !settings.Apps.contains(word)) {
      return std::unexpected(base::Error::New(
          "--only " + word + ": no such component here (quorith, nvm or a configured app; "
          "stowline -l lists them)"));
    }
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  return words;
}

base::Result<std::vector<std::string>> OnlyWords(const config::Settings& settings,
                                                 const std::vector<std::string>& args) {
  // Points into `args`, so nothing is copied; null tells an absent option from one whose value is
  // "".
  const std::string* value = nullptr;
  // Stops one short of the end so that args[i + 1] exists.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kOnlyOption) value = &args[i + 1];
  }
  if (value == nullptr) return std::vector<std::string>{};
  return ParseOnlyWords(settings, *value);
}

base::Error CheckArchiveHolds(const std::vector<std::string>& words, const stage::RestoreList& list) {
  // Collected in full, so one message names all the absent words.
  std::vector<std::string> missing;
  for (const std::string& word : words) {
    if (!list.contains(word)) missing.push_back(word);
  }
  if (missing.empty()) return {};
  return base::Error::New("--only " + base::JoinText(missing, ",") +
                          ": the archive holds no such component");
}

config::Settings NarrowedToWords(const config::Settings& settings,
                                 const std::vector<std::string>& words) {
  config::Settings narrowed = settings;
  // An empty `words` removes every app here; it does not mean "keep all".
  std::erase_if(narrowed.Apps, [&words](const auto& app) {
    return std::find(words.begin(), words.end(), app.first) == words.end();
  });
  return narrowed;
}
