// The mode words: one table of every word that selects a run or makes a
// command line valid, with what start-up does for it before the run (read the
// configuration, check the user, hold the run lock, check the archive key,
// check the cloud's root) and which run it starts. appMain and selectMode
// (app.h), ParseArgs and the restore read it; nothing else tells the words
// apart (the usage text and the lines only quote them).
// "--help", "--version" and "--new-key" are answered before it (app.h).
// Constant; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {
struct Settings;
}

// When a run sends the bearer token, so that the cloud's root must be https.
enum class CloudUse {
  kNever,
  kWhenUploading,  // A backup given a token or a token file uploads with it.
  kWhenFromCloud,  // A restore or a check of an archive named on the cloud (FromCloud).
};

// What start-up does for a mode, in this order, before it runs it.
struct ModeNeeds {
  bool configuration = true;  // Reads the configuration and the hub file, opens the log.
  bool user_check = true;     // Runs only as the service user.
  bool run_lock = false;      // Holds the run lock; first mends a killed run's record.
  bool archive_key = false;   // A configured key file must be usable.
  CloudUse cloud = CloudUse::kNever;
};

// The run a mode starts once its needs are met.
enum class Starts {
  kNothing,  // Accepted on a command line, selects nothing: the start-up fails.
  kBackup,
  kRestore,
  kCheck,
  kListing,
  kRecover,  // Takes no other word.
  kStatus,   // Writes nothing: no log, no lock, no user check.
};

// The restore's flags a word names. "-rf" and "-f" restore as fully as "-r";
// their force flag is only reported.
struct RestoreFlags {
  bool force = false;
  bool component_restore = false;
};

struct Mode {
  std::string_view word;
  // Matches any argument that holds `word` (the archive's ".zip"), not only
  // the word itself.
  bool part_of_argument = false;
  // Makes a command line valid wherever it stands (ParseArgs); the others
  // count only as the first word.
  bool valid_anywhere = true;
  ModeNeeds needs{};
  Starts run = Starts::kNothing;
  RestoreFlags restore{};  // Set for the words that name a restore.
  // "--only" may narrow the run it starts to some components.
  bool narrowable = false;
};

// The whole table, in the order a lookup tries it.
[[nodiscard]] std::span<const Mode> AllModes();

// The mode of the command line's first word; null when it names none.
[[nodiscard]] const Mode* FindMode(std::string_view first_word);

// What start-up does for a first word: its mode's needs, or the defaults
// (configuration and user check only) for a word of no mode.
[[nodiscard]] ModeNeeds NeedsOf(std::string_view first_word);

// Whether `arg` anywhere on a command line makes it valid.
[[nodiscard]] bool IsValidWord(std::string_view arg);

// Whether the run a first word starts can be narrowed by "--only".
[[nodiscard]] bool IsNarrowable(std::string_view first_word);

// The restore's flags from the first argument that names any; none: nothing
// to restore.
[[nodiscard]] RestoreFlags RestoreFlagsOf(const std::vector<std::string>& args);

// Whether a run with these needs sends the token, given the command line's
// settings (ParseArgs has run).
[[nodiscard]] bool TalksToCloud(const ModeNeeds& needs, const config::Settings& settings);
