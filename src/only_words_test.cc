/*
 * Pins down the exact words and error texts of the four functions, with settings and restore lists
 * built in memory, so no archive or file is read. The messages are compared whole, so rewording
 * one in the code means changing it here too.
 */
#include "only_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Two apps let a test keep one and drop the other.
config::Settings TwoApps() {
  config::Settings s;
  s.Apps["appA"]["files"] = {"/var/lib/a/one.db"};
  s.Apps["appB"]["files"] = {"/var/lib/b/two.db"};
  return s;
}

// In the last case the split leaves " nvm" with its blank, hence the two blanks after "--only" in
// the expected message.
TEST(ParseOnlyWords, AcceptsTheListedComponentsAndFoldsRepeats) {
  struct Case {
    const char* value;
    std::vector<std::string> words;  // Empty: an error.
    std::string error = "";
  } cases[] = {
      {"appA", {"appA"}},
      {"nvm", {"nvm"}},
      {"quorith,nvm,appB", {"quorith", "nvm", "appB"}},
      {"appB,appA,appB,appB", {"appB", "appA"}},
      {"nvm,nvm", {"nvm"}},
      {"", {}, "--only needs a list of components: quorith, nvm or an app (stowline -l lists them)"},
      {"appA,,nvm", {}, "--only appA,,nvm: an empty word in the list of components"},
      {",", {}, "--only ,: an empty word in the list of components"},
      {"appA,", {}, "--only appA,: an empty word in the list of components"},
      {"appC", {}, "--only appC: no such component here (quorith, nvm or a configured app; "
                   "stowline -l lists them)"},
      // Words are exact: no case folding, no blanks trimmed.
      {"NVM", {}, "--only NVM: no such component here (quorith, nvm or a configured app; "
                  "stowline -l lists them)"},
      {"appA, nvm", {}, "--only  nvm: no such component here (quorith, nvm or a configured "
                        "app; stowline -l lists them)"},
  };
  const config::Settings s = TwoApps();
  for (const Case& c : cases) {
    // The cases share the same assertions, so a failure needs the value to show which one broke.
    SCOPED_TRACE(c.value);
    base::Result<std::vector<std::string>> words = ParseOnlyWords(s, c.value);
    // An empty `error` marks a case that must parse.
    if (c.error.empty()) {
      // ASSERT, not EXPECT: it leaves the test before the next line reads a value that is not
      // there.
      ASSERT_TRUE(words.has_value()) << words.error().message();
      EXPECT_THAT(*words, ElementsAreArray(c.words));
    } else {
      ASSERT_FALSE(words.has_value());
      EXPECT_EQ(words.error().message(), c.error);
    }
  }
}

TEST(OnlyWords, TakesTheLastOptionAndNothingWithoutOne) {
  const config::Settings s = TwoApps();
  EXPECT_THAT(OnlyWords(s, {"-r", "a.zip"}).value(), ElementsAre());
  // The scan takes "nvm" at index 2, then overwrites it with "appA" at index 4.
  EXPECT_THAT(OnlyWords(s, {"-r", "a.zip", "--only", "nvm", "--only", "appA"}).value(),
              ElementsAre("appA"));
  // With three arguments the scan's last index is 1, which still reaches a value in the final
  // place.
  EXPECT_EQ(OnlyWords(s, {"-r", "--only", "appC"}).error().message(),
            "--only appC: no such component here (quorith, nvm or a configured app; stowline -l "
            "lists them)");
}

TEST(CheckArchiveHolds, NamesEveryWordTheArchiveDoesNotHold) {
  const stage::RestoreList list = {{"quorith", {"/storage.sqlite"}}, {"appA", {"/var/lib/a/one.db"}}};
  EXPECT_TRUE(CheckArchiveHolds({"appA", "quorith"}, list).ok());
  // With no words nothing can be missing, so this succeeds.
  EXPECT_TRUE(CheckArchiveHolds({}, list).ok());
  EXPECT_EQ(CheckArchiveHolds({"appB"}, list).message(),
            "--only appB: the archive holds no such component");
  // "appA" is held and drops out; the other two keep the order they were asked in.
  EXPECT_EQ(CheckArchiveHolds({"nvm", "appA", "appB"}, list).message(),
            "--only nvm,appB: the archive holds no such component");
}

TEST(NarrowedToWords, KeepsOnlyTheNamedAppsAndEverythingElse) {
  config::Settings s = TwoApps();
  // A field outside Apps shows that the rest of the settings is carried over.
  s.TmpBackupPath = "/x/backup";
  // "nvm" matches no app key, so it keeps nothing by itself.
  config::Settings narrowed = NarrowedToWords(s, {"nvm", "appB"});
  ASSERT_EQ(narrowed.Apps.size(), 1u);
  EXPECT_TRUE(narrowed.Apps.contains("appB"));
  EXPECT_EQ(narrowed.TmpBackupPath, "/x/backup");
  EXPECT_TRUE(NarrowedToWords(s, {"quorith"}).Apps.empty());
}

}  // namespace
