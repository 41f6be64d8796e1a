#include "modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"

namespace {

// Every first word, with what start-up does for it and the run it starts.
TEST(Modes, EachWordsNeedsAndRun) {
  struct Case {
    std::string word;
    bool found;
    Starts run;
    bool valid_anywhere;
    ModeNeeds needs;
  } cases[] = {
      {"-b", true, Starts::kBackup, true,
       {.run_lock = true, .archive_key = true, .cloud = CloudUse::kWhenUploading}},
      {"-r", true, Starts::kRestore, true,
       {.run_lock = true, .archive_key = true, .cloud = CloudUse::kWhenFromCloud}},
      {"-rf", true, Starts::kRestore, true,
       {.run_lock = true, .archive_key = true, .cloud = CloudUse::kWhenFromCloud}},
      {"--check", true, Starts::kCheck, true,
       {.archive_key = true, .cloud = CloudUse::kWhenFromCloud}},
      {"-l", true, Starts::kListing, true, {}},
      {"--recover", true, Starts::kRecover, false, {.run_lock = true}},
      {"--status", true, Starts::kStatus, false, {.configuration = false, .user_check = false}},
      {"-f", true, Starts::kNothing, true, {}},
      {"--list", true, Starts::kNothing, true, {}},
      {"nvm", true, Starts::kNothing, true, {}},
      {"quorith", true, Starts::kNothing, true, {}},
      {"a.zip", true, Starts::kNothing, true, {}},
      {"x.zipper", true, Starts::kNothing, true, {}},
      // An exact word and ".zip" together: the archive, which locks nothing.
      {"-b.zip", true, Starts::kNothing, true, {}},
      {"X.ZIP", false, Starts::kNothing, false, {}},
      {"--Check", false, Starts::kNothing, false, {}},
      {"-B", false, Starts::kNothing, false, {}},
      {"-b ", false, Starts::kNothing, false, {}},
      {"backup", false, Starts::kNothing, false, {}},
      {"--help", false, Starts::kNothing, false, {}},
      {"--new-key", false, Starts::kNothing, false, {}},
      {"", false, Starts::kNothing, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("word \"" + c.word + "\"");
    const Mode* mode = FindMode(c.word);
    ASSERT_EQ(mode != nullptr, c.found);
    if (mode != nullptr) {
      EXPECT_EQ(mode->run, c.run);
    }
    EXPECT_EQ(IsValidWord(c.word), c.valid_anywhere);
    const ModeNeeds needs = NeedsOf(c.word);
    EXPECT_EQ(needs.configuration, c.needs.configuration);
    EXPECT_EQ(needs.user_check, c.needs.user_check);
    EXPECT_EQ(needs.run_lock, c.needs.run_lock);
    EXPECT_EQ(needs.archive_key, c.needs.archive_key);
    EXPECT_EQ(needs.cloud, c.needs.cloud);
  }
}

// Each word is in the table once.
TEST(Modes, NoWordTwice) {
  std::vector<std::string> seen;
  for (const Mode& m : AllModes()) {
    SCOPED_TRACE(std::string(m.word));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(m.word)), 0);
    seen.emplace_back(m.word);
  }
}

TEST(Modes, RestoreFlagsFromTheFirstWordThatNamesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool force;
    bool component_restore;
  } cases[] = {
      {"restore", {"-r", "a.zip"}, false, true},
      {"forced", {"-rf", "a.zip"}, true, true},
      {"-f later forces", {"a.zip", "-f"}, true, true},
      {"the first one counts", {"-r", "-f"}, false, true},
      {"the first one counts, forced", {"-f", "-r"}, true, true},
      {"none", {"-b", "a.zip", "--check"}, false, false},
      {"a word within an argument is not one", {"-r.zip", "x-rf"}, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreFlags flags = RestoreFlagsOf(c.args);
    EXPECT_EQ(flags.force, c.force);
    EXPECT_EQ(flags.component_restore, c.component_restore);
  }
}

TEST(Modes, WhichRunsSendTheToken) {
  struct Case {
    const char* name;
    std::string word;
    std::string token, token_file, href;
    bool sends;
  } cases[] = {
      {"backup without a token", "-b", "", "", "", false},
      {"backup with a token", "-b", "t", "", "", true},
      {"backup with the token file", "-b", "", "/etc/token", "", true},
      {"backup: a reference alone is no upload", "-b", "", "", "hub/1", false},
      {"local restore with a token", "-r", "t", "", "", false},
      {"cloud restore", "-r", "t", "", "hub/1", true},
      {"cloud restore, forced", "-rf", "t", "", "hub/1", true},
      {"restore: a reference without a token", "-r", "", "", "hub/1", false},
      {"cloud check", "--check", "t", "", "hub/1", true},
      {"listing", "-l", "t", "/etc/token", "hub/1", false},
      {"no mode", "-f", "t", "", "hub/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s;
    s.JwtToken = c.token;
    s.JwtTokenFile = c.token_file;
    s.FileHref = c.href;
    EXPECT_EQ(TalksToCloud(NeedsOf(c.word), s), c.sends);
  }
}

}  // namespace

// "--only" narrows the restores and the check, and no other run.
TEST(Modes, OnlyTheRestoresAndTheCheckAreNarrowable) {
  for (const Mode& m : AllModes()) {
    SCOPED_TRACE(std::string(m.word));
    const bool narrows = m.run == Starts::kRestore || m.run == Starts::kCheck;
    EXPECT_EQ(IsNarrowable(m.word), narrows);
  }
  EXPECT_FALSE(IsNarrowable("nvm"));
  EXPECT_FALSE(IsNarrowable(""));
}
