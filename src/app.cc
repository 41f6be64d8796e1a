#include "app.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "logger/logging.h"
#include "util/parse_args.h"

namespace {

constexpr char kTag[] = "main";

// After the apps, so that the lines before keep their meaning.
constexpr char kCheckModeLine[] =
    "Check an archive without restoring it: stowline --check ARCHIVE, or stowline --check "
    "--file-path REF --jwt-token TOKEN\n";

}  // namespace

util::Result<std::string> RealUserName() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pwd;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pwd, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(util::PosixError("getpwuid_r", rc));
    if (found == nullptr) return util::Fail("no user with id " + std::to_string(uid));
    return std::string(found->pw_name);
  }
}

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
  text += kCheckModeLine;
  out << text << std::flush;
}

int selectMode(const config::Settings& settings, const std::vector<std::string>& args,
               const util::Env& env, const Modes& modes, std::ostream& out) {
  if (args.empty()) return kExitFailure;
  const std::string& word = args[0];
  if (word == "-b") return modes.backup(settings, args, env);
  if (word == "-r" || word == "-rf") return modes.restore(settings, args, env);
  if (word == "--check") return modes.check(settings, args, env);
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
  if (std::optional<int> stop = appArguments(settings, args)) return *stop;
  return selectMode(settings, args, env, seams.modes, *seams.out);
}
