#include "app.h"

#include <unistd.h>

#include "base/users.h"
#include "logger/logging.h"
#include "util/parse_args.h"
#include "util/run_lock.h"

namespace {

constexpr char kTag[] = "main";

bool isRunMode(const std::string& word) { return word == "-b" || word == "-r" || word == "-rf"; }

}  // namespace

util::Result<std::string> RealUserName() { return util::UserName(::getuid()); }

util::Error appConfig(config::Settings& settings, const config::HubPaths& paths,
                      std::ostream& out) {
  util::Error err = config::ReadConfigFile(settings, paths.config_file, out);
  if (!err.ok()) return err;
  config::StoragePathConfigFile(settings, paths.hub_file);
  logger::LogInit(settings);
  logger::Error(kTag, "Reading configuration...");
  return {};
}

std::optional<int> checkUser(const UserNameLookup& user_name) {
  util::Result<std::string> name = user_name();
  if (!name) {
    logger::Error(kTag, "Couldn't get userID of the current process. Aborting backup & restore.");
    return kExitFailure;
  }
  if (*name != config::kExpectedUser) {
    logger::Error(kTag, "Username (" + *name + ") not valid. Aborting program.");
    return kExitFailure;
  }
  logger::Debug(kTag, "User validation successful.");
  return std::nullopt;
}

std::optional<int> appArguments(config::Settings& settings, const std::vector<std::string>& args) {
  if (args.empty()) {
    logger::Error(kTag,
                  "Missing application argument. Please use '-b' for backup or '-r' for restore.");
    return kExitFailure;
  }
  util::Error err = util::ParseArgs(settings, args);
  if (!err.ok()) {
    logger::Error(kTag, err);
    return kExitFailure;
  }
  return std::nullopt;
}

bool isError(const util::Error& err) {
  if (err.ok()) return false;
  logger::Error(kTag, err);
  return true;
}

void listApps(const config::Settings& settings, std::ostream& out) {
  std::string text = "Stowline currently supports the following apps\n- quorith\n- nvm\n";
  for (const auto& [app, lists] : settings.Apps) text += "- " + app + "\n";
  out << text << std::flush;
}

int selectMode(const config::Settings& settings, const std::vector<std::string>& args,
               const util::Env& env, const Modes& modes, std::ostream& out) {
  if (args.empty()) return kExitFailure;
  const std::string& word = args[0];
  if (word == "-b") return modes.backup(settings, args, env);
  if (word == "-r" || word == "-rf") return modes.restore(settings, args, env);
  if (word == "-l") {
    listApps(settings, out);
    return kExitSuccess;
  }
  return kExitFailure;
}

int appMain(const std::vector<std::string>& args, const util::Env& env,
            const StartSeams& seams) {
  config::Settings settings;
  if (!appConfig(settings, env.paths, *seams.out).ok()) return kExitFailure;
  if (std::optional<int> stop = checkUser(seams.user_name)) return *stop;
  // A backup and a restore share the working folders and the ownership record,
  // so each holds the run lock until the process ends; the listing reads only
  // the settings and takes none.
  std::optional<util::RunLock> lock;
  if (!args.empty() && isRunMode(args[0])) {
    util::Result<util::RunLock> taken = util::AcquireRunLock(settings);
    if (!taken) {
      logger::Error(kTag, taken.error());
      return kExitFailure;
    }
    lock.emplace(std::move(*taken));
  }
  if (std::optional<int> stop = appArguments(settings, args)) return *stop;
  return selectMode(settings, args, env, seams.modes, *seams.out);
}
