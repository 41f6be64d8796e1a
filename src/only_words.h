// The words of "--only WORD[,WORD...]", which narrow a restore or a check to
// some components of the archive: "quorith" (the core database), "nvm" (the
// controller memory) and the configured apps, as "-l" lists them. Stateless;
// any one thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "stage/manifest.h"

inline constexpr char kOnlyOption[] = "--only";

// The words of `value`, split at commas, in their first order with repeats
// folded. An empty value, an empty word, or a word that is neither "quorith",
// "nvm" nor an app of `settings` is an error naming it.
[[nodiscard]] base::Result<std::vector<std::string>> ParseOnlyWords(
    const config::Settings& settings, const std::string& value);

// The words of the last "--only" of `args` (the arguments after the program
// path; ParseArgs has refused a second one before a run asks); empty when none
// is given, an error as ParseOnlyWords gives it.
[[nodiscard]] base::Result<std::vector<std::string>> OnlyWords(const config::Settings& settings,
                                                              const std::vector<std::string>& args);

// Success when the archive's restore list `list` holds every word; otherwise
// an error naming the words it does not hold.
[[nodiscard]] base::Error CheckArchiveHolds(const std::vector<std::string>& words,
                                            const stage::RestoreList& list);

// `settings` with only the apps among `words`: what an app-only snapshot or
// rollback reads the apps from.
[[nodiscard]] config::Settings NarrowedToWords(const config::Settings& settings,
                                               const std::vector<std::string>& words);
