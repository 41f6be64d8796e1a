/*
 * Takes the words after the program name to a single Outcome. appMain first gives the answers that
 * need no settings, then fills a local Settings, checks the user, takes the run lock, mends what a
 * killed run left, parses the options and hands over to selectMode. The steps before selectMode
 * that can stop the run report their own reason, so appMain mostly just passes the result up. The
 * log exists only once appConfig has succeeded; what is answered earlier goes to the streams in
 * StartSeams.
 */
#include "app.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "archive/archive_key.h"
#include "base/command_runner.h"
#include "base/users.h"
#include "command_line.h"
#include "logger/logging.h"
#include "modes.h"
#include "recover_run.h"
#include "run_lock.h"
#include "status_run.h"

namespace {

// Shows as "<main>" at the head of the log lines; the tests match that form literally.
constexpr char kTag[] = "main";

// After the apps, so that the lines before keep their meaning.
constexpr char kCheckModeLine[] =
    "Check an archive without restoring it: stowline --check ARCHIVE, or stowline --check "
    "--file-path REF --jwt-token TOKEN\n";

}  // namespace

// Asks for the real user id, not the effective one, so a set-user-id bit on the binary would not
// change the name that checkUser compares.
base::Result<std::string> RealUserName() { return base::UserName(::getuid()); }

base::Error appConfig(config::Settings& settings, const base::HubPaths& paths,
                      std::ostream& out) {
  // The log path and level come from this file, so a failure here can only be told on `out`.
  // LogInit is then not reached, and a bad configuration leaves no log folder behind.
  base::Error err = config::ReadConfigFile(settings, paths.config_file, out);
  if (!err.ok()) return err;
  // A missing hub file does not stop the run here. The cloud root is judged later by
  // CheckCloudRootURL, and only for a run that talks to the cloud, so local backups and restores
  // work without it.
  config::StoragePathConfigFile(settings, paths.hub_file);
  logger::LogInit(settings);
  logger::Error(kTag, "Reading configuration...");
  return {};
}

// An empty result means "go on", which is the reverse of a success flag: a caller must return
// whatever value it finds in the optional. A failed lookup stops the run just as a wrong name
// does.
std::optional<Outcome> checkUser(const UserNameLookup& user_name) {
  base::Result<std::string> name = user_name();
  if (!name) {
    logger::Error(kTag, "Couldn't get userID of the current process. Aborting backup & restore.");
    return Outcome::kFailed;
  }
  if (*name != base::kExpectedUser) {
    logger::Error(kTag, "Username (" + *name + ") not valid. Aborting program.");
    return Outcome::kFailed;
  }
  logger::Debug(kTag, "User validation successful.");
  return std::nullopt;
}

std::optional<Outcome> appArguments(config::Settings& settings, const std::vector<std::string>& args) {
  // Tested before ParseArgs so that a bare call gets a message naming the two main modes instead
  // of a general parse error.
  if (args.empty()) {
    logger::Error(kTag,
                  "Missing application argument. Please use '-b' for backup or '-r' for restore.");
    return Outcome::kFailed;
  }
  // Stores the options into `settings` as it reads them, so the token, the upload path and the
  // like are only complete after this call; TalksToCloud and CheckCloudRootURL have to come later.
  base::Error err = ParseArgs(settings, args, IsValidWord, IsNarrowable);
  if (!err.ok()) {
    logger::Error(kTag, err);
    return Outcome::kFailed;
  }
  return std::nullopt;
}

bool isError(const base::Error& err) {
  if (err.ok()) return false;
  logger::Error(kTag, err);
  return true;
}

// Gives one of three lines: no key configured, key usable, or key configured but unusable with the
// reader's reason. Only the file's path and the error text go into the line, never the key.
std::string encryptionLine(const config::Settings& settings) {
  const std::string& file = settings.EncryptionKeyFile;
  if (file.empty()) {
    return "Backups are not encrypted (no \"encryptionKeyFile\" in the configuration)\n";
  }
  // Read only to see that it can be used; the key is wiped at once.
  base::Result<archive::ArchiveKey> key = archive::ReadArchiveKey(file);
  // An unusable key is reported as part of the text and does not fail the listing, which still
  // ends with success. The modes that pack or unpack are stopped by checkArchiveKey instead.
  if (!key) {
    return "Backups are to be encrypted with the key in " + file +
           ", which cannot be used: " + key.error().message() + "\n";
  }
  return "Backups are encrypted (WinZip AES-256) with the key in " + file + "\n";
}

void listApps(const config::Settings& settings, std::ostream& out) {
  std::string text = "Stowline currently supports the following apps\n- quorith\n- nvm\n";
  // The two built-in components are written out above because they are not in settings.Apps. The
  // apps follow in the map's own order, not the order of insertion: skyrell added before larkspan
  // is still listed after it.
  for (const auto& [app, lists] : settings.Apps) text += "- " + app + "\n";
  text += kCheckModeLine;
  text += encryptionLine(settings);
  out << text << std::flush;
}

std::optional<Outcome> checkArchiveKey(const config::Settings& settings) {
  // Having no key file is a valid setup in which backups are simply not encrypted, so it must not
  // stop the run.
  if (settings.EncryptionKeyFile.empty()) return std::nullopt;
  base::Result<archive::ArchiveKey> key = archive::ReadArchiveKey(settings.EncryptionKeyFile);
  if (!key) {
    logger::Error(kTag, key.error());
    return Outcome::kFailed;
  }
  return std::nullopt;
}

Outcome selectMode(const config::Settings& settings, const std::vector<std::string>& args,
               const base::Env& env, const Modes& modes, std::ostream& out) {
  // Only the first word selects. For "a.zip -b" FindMode looks up "a.zip", finds no mode and gives
  // null, although a valid mode word follows.
  const Mode* mode = args.empty() ? nullptr : FindMode(args[0]);
  // A null mode is turned into kNothing, so an unknown word and a mode without a run of its own
  // leave through the same default branch and end as kFailed.
  switch (mode == nullptr ? Starts::kNothing : mode->run) {
    case Starts::kBackup:
      return modes.backup(settings, args, env);
    case Starts::kRestore:
      return modes.restore(settings, args, env);
    case Starts::kCheck:
      return modes.check(settings, args, env);
    case Starts::kListing:
      listApps(settings, out);
      return Outcome::kSucceeded;
    // Because of this default the compiler does not warn about an enumerator of Starts that has no
    // case: a new mode left out here would build and then fail without a message.
    default:
      // The recovery and the report are run by appMain before it comes here.
      break;
  }
  return Outcome::kFailed;
}

std::string versionText() { return std::string("stowline ") + STOWLINE_VERSION + "\n"; }

// The file names come from `paths`, so the help shows the files this run would really read. The
// tests look for literal fragments of this text, such as "--only WORD[,WORD...]", so a rewording
// here may need a change there.
std::string usageText(const base::HubPaths& paths) {
  return "Usage: stowline MODE [OPTION...]\n"
         "Backs up and restores the hub: the core service's database, the Z-Wave\n"
         "controller memory, the configured apps' data files with their owners and\n"
         "modes, and a record of the hub and its packages. Runs as the user " +
         std::string(base::kExpectedUser) +
         ".\n"
         "\n"
         "Modes (the first word):\n"
         "  -b                    back up into a zip archive in the storage root\n"
         "  -r ARCHIVE.zip        restore from a local archive (-rf: the same)\n"
         "  -r --file-path REF --jwt-token TOKEN\n"
         "                        restore from an archive on the cloud service\n"
         "  -l                    list the components and apps a backup covers\n"
         "  --check ARCHIVE.zip   check that an archive would restore on this hub,\n"
         "                        changing nothing (also with --file-path REF\n"
         "                        --jwt-token TOKEN)\n"
         "  --new-key FILE        write a new archive encryption key into FILE (a new\n"
         "                        file, mode 0600) and exit; keep a copy off the hub\n"
         "  --recover             mend what a killed backup or restore left: start\n"
         "                        the services it stopped, put back from the\n"
         "                        pre-restore snapshot what it changed (every\n"
         "                        backup and restore does this first)\n"
         "  --recover --accept    close a killed run's record that cannot be mended,\n"
         "                        as the hub is now (after you have checked it); the\n"
         "                        snapshot is kept aside until the next good backup\n"
         "  --status [--json]     the last backup and restore, the daily timer and\n"
         "                        the local archives (exit 0: the last backup\n"
         "                        succeeded, 1: it failed or none was made)\n"
         "  -h, --help            show this text and exit\n"
         "  --version             show the program's version and exit\n"
         "\n"
         "Options:\n"
         "  --jwt-token TOKEN     bearer token for the cloud service; with -b the\n"
         "                        archive is uploaded and the local copy removed\n"
         "  --jwt-token-file FILE the same token read from FILE (- : standard input),\n"
         "                        which only its owner may read; one trailing newline\n"
         "                        is dropped. Use this form under sudo: a token on the\n"
         "                        command line shows in the process list\n"
         "  --file-path REF       the archive's reference on the cloud service\n"
         "  --upload-path PATH    upload to <cloud root>/PATH instead of\n"
         "                        <cloud root>/hub/backups/\n"
         "  --only WORD[,WORD...] with -r, -rf or --check: only these components,\n"
         "                        quorith, nvm or the apps -l lists; only their\n"
         "                        services stop (the Z-Wave pair only for nvm)\n"
         "\n"
         "Files:\n"
         "  " + paths.config_file + "   the configuration\n"
         "  " + paths.hub_file + "   the hub file (cloud_api_root_url)\n"
         "  <logFilePath>/log.log   the log; logFilePath and logLevel come from\n"
         "                          the configuration\n"
         "  <checksumFile>/         the storage root: archives, backup/, snapshot/\n"
         "  <encryptionKeyFile>     when configured: the key that encrypts every\n"
         "                          archive (WinZip AES-256); readable by its owner\n"
         "                          only; without it an encrypted archive cannot be\n"
         "                          restored\n"
         "\n"
         "Example, as an administrator:\n"
         "  sudo -u " + std::string(base::kExpectedUser) +
         " stowline -b --jwt-token-file - < token\n"
         "After a bad update of an app, put back only that app's files:\n"
         "  sudo -u " + std::string(base::kExpectedUser) +
         " stowline -r ARCHIVE.zip --only APP\n"
         "\n"
         "Exit status: 0 on success, 255 on any failure.\n";
}

std::optional<Outcome> answerHelpOrVersion(const std::vector<std::string>& args,
                                       const base::HubPaths& paths, std::ostream& out) {
  // Guards args[0] below. An empty command line is not answered here; appArguments is what refuses
  // it.
  if (args.empty()) return std::nullopt;
  if (args[0] == "--help" || args[0] == "-h") {
    out << usageText(paths) << std::flush;
    return Outcome::kSucceeded;
  }
  if (args[0] == "--version") {
    out << versionText() << std::flush;
    return Outcome::kSucceeded;
  }
  return std::nullopt;
}

std::optional<Outcome> answerNewKey(const std::vector<std::string>& args, const base::HubPaths& paths,
                                std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "--new-key") return std::nullopt;
  // Exactly one path is accepted: "--new-key" alone, "--new-key a b" and an empty path are refused
  // before anything is written.
  if (args.size() != 2 || args[1].empty()) {
    err << "stowline: --new-key takes one word, the new key file's path\n" << std::flush;
    return Outcome::kFailed;
  }
  std::error_code ec;
  // The path is printed below for use in the configuration, where a relative one would depend on
  // the working folder of each later run. If it cannot be made absolute, the word is used as it
  // was given.
  std::filesystem::path file = std::filesystem::absolute(args[1], ec);
  if (ec) file = args[1];
  if (base::Error e = archive::WriteNewArchiveKey(file.string()); !e.ok()) {
    err << "stowline: " << e.message() << "\n" << std::flush;
    return Outcome::kFailed;
  }
  // No user check comes before this, so the new file belongs to whoever ran the command. That is
  // why the text names the user who must own it before a backup can use it.
  out << "A new archive encryption key is in " << file.string()
      << " (mode 0600, readable by its owner only).\n"
         "Keep a copy of it off the hub: an encrypted archive cannot be restored without it.\n"
         "To encrypt every backup from now on, set \"encryptionKeyFile\": \""
      << file.string() << "\" in " << paths.config_file << "; the file must belong to "
      << base::kExpectedUser << ".\n"
      << std::flush;
  return Outcome::kSucceeded;
}

Outcome appMain(const std::vector<std::string>& args, const base::Env& env,
            const StartSeams& seams) {
  // Before the configuration and the user check: an operator asks these on
  // any machine, as any user, and nothing is logged.
  if (std::optional<Outcome> done = answerHelpOrVersion(args, env.paths, *seams.out)) return *done;
  if (std::optional<Outcome> done = answerNewKey(args, env.paths, *seams.out, *seams.err)) {
    return *done;
  }
  // The first word alone decides which of the steps below apply. An empty view stands for a
  // missing word, so args[0] is not touched.
  const ModeNeeds needs = NeedsOf(args.empty() ? std::string_view() : args[0]);
  // A report that writes nothing: no log, no lock and no user check, so a
  // monitor may ask it at any time, beside a running backup.
  if (!needs.configuration) return startStatus(args, env, *seams.out);
  config::Settings settings;
  if (!appConfig(settings, env.paths, *seams.out).ok()) return Outcome::kFailed;
  // Every command from here on is bounded by the configured limit (the root
  // side bounds its own tools by it too).
  base::Env configured = env;
  // Owns the runner for the whole call, while `configured` carries only a raw pointer to it. It
  // must therefore live in this scope, not in the block below, or the mode would run commands
  // through a dead object.
  std::unique_ptr<base::CommandRunner> runner;
  if (seams.configured_runner) {
    // Seconds convert to the builder's milliseconds without loss: a setting of 42 arrives as 42000
    // ms.
    runner = seams.configured_runner(
        std::chrono::seconds(static_cast<int64_t>(settings.CommandTimeoutSeconds)));
    configured.runner = runner.get();
  }
  if (needs.user_check) {
    // Comes before the lock, so a run by the wrong user does not even create the lock file in the
    // storage root.
    if (std::optional<Outcome> stop = checkUser(seams.user_name)) return *stop;
  }
  // A backup and a restore share the working folders and the ownership record,
  // so each holds the run lock until the process ends; the listing reads only
  // the settings and takes none.
  std::optional<RunLock> lock;
  if (needs.run_lock) {
    base::Result<RunLock> taken = AcquireRunLock(settings);
    if (!taken) {
      logger::Error(kTag, taken.error());
      return Outcome::kFailed;
    }
    // Moved out of the block into the optional declared above, so that the lock lasts until
    // appMain returns and thus covers the mode's whole run.
    lock.emplace(std::move(*taken));
    // Only the lock's holder moves the log aside: a refused run, the listing
    // and a check append to it, whatever its size.
    logger::AllowLogRotation();
    // The pointer is used unchecked: a word may ask for the run lock only if FindMode knows it.
    if (FindMode(args[0])->run == Starts::kRecover) {
      // This mode returns before appArguments is reached, so its words are checked here.
      // "--recover" and "--recover --accept" pass; "--recover -b" and anything longer are refused.
      if (args.size() != 1 && (args.size() != 2 || args[1] != kAcceptWord)) {
        logger::Error(kTag, std::string("--recover takes no other word but ") + kAcceptWord);
        return Outcome::kFailed;
      }
      // Has to come before the mending below. A record that cannot be mended makes that step
      // refuse the run, and "--accept" could then never get to close the record.
      return startRecover(settings, args, configured);
    }
    // The run that held the lock before has ended; what it left changed is put
    // right before this run touches the working folders or the snapshot.
    if (base::Error err = MendInterruptedRun(settings, configured); !err.ok()) {
      logger::Error(kTag, err);
      logger::Error(kTag, "this run stopped without touching anything: run stowline --recover "
                          "once the cause is fixed");
      return Outcome::kFailed;
    }
  }
  if (std::optional<Outcome> stop = appArguments(settings, args)) return *stop;
  // A key file that cannot be used ends the run before it does anything; the
  // runs read it again where they pack or unpack, and hold it only there.
  if (needs.archive_key) {
    if (std::optional<Outcome> stop = checkArchiveKey(settings)) return *stop;
  }
  // Asked only after appArguments, because a token may come from the command line as well as from
  // the configuration. The short circuit keeps isError, which also logs, from running for a run
  // that stays on the hub.
  if (TalksToCloud(needs, settings) &&
      isError(config::CheckCloudRootURL(settings, env.paths.hub_file))) {
    return Outcome::kFailed;
  }
  return selectMode(settings, args, configured, seams.modes, *seams.out);
}
