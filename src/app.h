// Start-up of a run: settings, log, user check, command line, mode selection and
// the "-l" listing. Everything runs on the main thread, once per process.
// Where a step would end the process, it returns the run's Outcome instead (or
// a std::optional<Outcome> that is empty when the run goes on); appMain passes
// it up and main exits with ExitStatus of it, so every stop is testable.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup_run.h"
#include "base/env.h"
#include "base/error.h"
#include "base/hub_paths.h"
#include "check_run.h"
#include "config/settings.h"
#include "exit_status.h"
#include "restore_run.h"

// Looks up the name of the user with the process's real user id.
using UserNameLookup = std::function<base::Result<std::string>()>;
// The system's user database (getpwuid_r on getuid()).
[[nodiscard]] base::Result<std::string> RealUserName();

// A run behind a mode word; returns its outcome.
using ModeRun = std::function<Outcome(const config::Settings&, const std::vector<std::string>&,
                                  const base::Env&)>;
struct Modes {
  // "-b"
  ModeRun backup = startBackup;
  // "-r" and "-rf"
  ModeRun restore = startRestore;
  // "--check"; the lambda leaves out startCheck's defaulted output stream.
  ModeRun check = [](const config::Settings& settings, const std::vector<std::string>& args,
                     const base::Env& env) { return startCheck(settings, args, env); };
};

// Reads the configuration file and the hub file named by `paths`, sets up the
// log, and writes "Reading configuration..." at error level. A configuration
// error has been reported on `out` by then; the caller stops with 255.
[[nodiscard]] base::Error appConfig(config::Settings& settings, const base::HubPaths& paths,
                                    std::ostream& out = std::cout);

// Empty when the process runs as base::kExpectedUser (exact bytes); else logs
// why and fails.
[[nodiscard]] std::optional<Outcome> checkUser(const UserNameLookup& user_name = RealUserName);

// Empty when the command line is valid, with its options stored in `settings`;
// else logs why and fails.
[[nodiscard]] std::optional<Outcome> appArguments(config::Settings& settings,
                                              const std::vector<std::string>& args);

// Logs a set error under "main" and returns true; an empty one: nothing, false.
bool isError(const base::Error& err);

// The listing: the heading, "- quorith", "- nvm", then "- <app>" per configured
// app, then one line on the check mode and one on whether backups are
// encrypted (naming the key file, and its problem when it cannot be used).
void listApps(const config::Settings& settings, std::ostream& out);

// Empty when no key file is configured or the configured one can be used (it
// is read and wiped at once); else logs why and fails.
[[nodiscard]] std::optional<Outcome> checkArchiveKey(const config::Settings& settings);

// Runs the mode that args[0] selects and returns its outcome; a word that
// selects no mode fails with nothing written.
[[nodiscard]] Outcome selectMode(const config::Settings& settings,
                             const std::vector<std::string>& args, const base::Env& env,
                             const Modes& modes = {}, std::ostream& out = std::cout);

// The program's name and version, "stowline 1.0.0": the build's project version.
[[nodiscard]] std::string versionText();

// The usage text of --help: modes, options, the files at `paths`, exit statuses.
[[nodiscard]] std::string usageText(const base::HubPaths& paths);

// When the first argument is "--help" or "-h" (the usage text) or "--version"
// (versionText), writes that text to `out` and succeeds; else
// empty. It reads no file, checks no user and writes no log line, so it
// answers on any machine and for any user. The words keep no other meaning:
// "-b --help" is a backup's command line as before.
[[nodiscard]] std::optional<Outcome> answerHelpOrVersion(const std::vector<std::string>& args,
                                                     const base::HubPaths& paths,
                                                     std::ostream& out);

// When the first argument is "--new-key": writes a new key file at the path
// that follows (archive::WriteNewArchiveKey) and tells on `out` where it is and
// that a copy must be kept off the hub; succeeds, or fails
// with one line on `err` (no path, more words, a file already there). Like
// --help it needs no configuration, checks no user and logs nothing; it never
// shows the key. Else empty.
[[nodiscard]] std::optional<Outcome> answerNewKey(const std::vector<std::string>& args,
                                              const base::HubPaths& paths, std::ostream& out,
                                              std::ostream& err);

// What a test replaces in a whole start-up.
struct StartSeams {
  UserNameLookup user_name = RealUserName;
  Modes modes;
  std::ostream* out = &std::cout;  // The listing and the configuration lines.
  std::ostream* err = &std::cerr;  // --new-key's refusals.
  // Builds the runner of the run's commands once the configuration gives their
  // limit (commandTimeoutSeconds); empty: env.runner runs them.
  std::function<std::unique_ptr<base::CommandRunner>(std::chrono::milliseconds)>
      configured_runner{};
};

// The whole run after the program path: answerHelpOrVersion, answerNewKey,
// then appConfig, checkUser, appArguments, checkArchiveKey (for the modes that
// pack or unpack), selectMode, in this order. Returns the run's outcome.
[[nodiscard]] Outcome appMain(const std::vector<std::string>& args, const base::Env& env,
                          const StartSeams& seams = {});
