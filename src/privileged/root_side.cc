#include "privileged/root_side.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/cleanup.h"
#include "base/paths.h"

namespace privileged {
namespace {

namespace json = boost::json;

// The hub's own services, which the tool stops and starts around the Z-Wave
// tools and a restore.
// How long a tool ended by its time limit gets for SIGTERM before SIGKILL.
constexpr std::chrono::seconds kToolGrace{5};

constexpr std::array<const char*, 3> kHubServices = {"larkspan", "dunmire", "zipgateway"};

// A refusal or failure on its way out: the one line and the status.
struct Stop {
  int status;
  std::string line;
};

Stop refuse(const std::string& what) { return {kExitRefused, "refused: " + what}; }
Stop fail(const std::string& what) { return {kExitFailed, what}; }

Stop fromFile(const FileResult& r) {
  if (r.outcome == Outcome::kRefused) return refuse(r.message);
  return fail(r.message);
}

// An absolute path with no empty, "." or ".." component and no "/" at its end:
// the one spelling the configuration's texts are compared in.
bool cleanPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part(path.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool plainName(const std::string& name) {
  return !name.empty() && name[0] != '-' && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

// The configured working or snapshot folder, spelt as the configuration spells it.
std::optional<Stop> checkFolder(const RootConfig& config, const std::string& folder) {
  if (!cleanPath(folder) || (folder != config.backup_folder && folder != config.snapshot_folder)) {
    return refuse(folder + " is neither the configured working folder nor the snapshot folder");
  }
  return std::nullopt;
}

std::optional<Stop> checkAppFile(const RootConfig& config, const std::string& app,
                                 const std::string& file) {
  auto entry = config.files.find(app);
  if (entry == config.files.end()) return refuse(app + " is not a configured app");
  if (!cleanPath(file) ||
      std::find(entry->second.begin(), entry->second.end(), file) == entry->second.end()) {
    return refuse(file + " is not a configured file of " + app);
  }
  return std::nullopt;
}

std::optional<Stop> parseOwnership(const std::string& user, const std::string& group,
                                   const std::string& mode, Ownership& out) {
  struct passwd pw, *pw_found = nullptr;
  struct group gr, *gr_found = nullptr;
  char buf[16384];
  if (!plainName(user) || ::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &pw_found) != 0 ||
      pw_found == nullptr) {
    return refuse("user " + user + " is unknown");
  }
  out.uid = pw.pw_uid;
  if (!plainName(group) || ::getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &gr_found) != 0 ||
      gr_found == nullptr) {
    return refuse("group " + group + " is unknown");
  }
  out.gid = gr.gr_gid;
  const bool octal =
      !mode.empty() && mode.size() <= 4 &&
      std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
  if (!octal) return refuse("mode " + mode + " is not one to four octal digits");
  const auto bits = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
  // A backup records only the nine permission bits; set-id or sticky bits
  // could only come from a crafted archive and would make a program run as its owner.
  if ((bits & 07000) != 0) return refuse("mode " + mode + " has set-id or sticky bits");
  out.mode = bits;
  return std::nullopt;
}

// The signals that end the root side: sudo passes the caller's SIGTERM on to
// us when the caller's own time limit for this command runs out.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Waits for `pid` until `deadline`, or until one of `wake` (besides SIGCHLD)
// arrives. Returns true once the child is reaped into `status`.
bool waitChild(pid_t pid, int& status, const sigset_t& wake,
               std::chrono::steady_clock::time_point deadline, bool& interrupted) {
  sigset_t set = wake;
  sigaddset(&set, SIGCHLD);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // Nothing left to wait for.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{.tv_sec = static_cast<time_t>(ns / 1000000000),
                     .tv_nsec = static_cast<long>(ns % 1000000000)};
    const int sig = ::sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0 && sig != SIGCHLD) {
      interrupted = true;
      return false;
    }
  }
}

// Runs `program` with `args` and a fixed environment in a process group of its
// own; its output goes where ours goes. A tool that outlives `limit`, or that
// is still running when a signal ends us, is ended with its whole group
// (SIGTERM, then SIGKILL after kToolGrace): a tool left behind would keep the
// caller's output pipe open, and root's tools are out of the caller's reach.
std::optional<Stop> runTool(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::seconds limit) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::string shown = program;
  for (const std::string& a : args) shown += " " + a;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::array<char*, 2> envp = {path.data(), nullptr};

  // The ending signals and SIGCHLD are taken by sigtimedwait only; the child
  // starts with none blocked and their default actions.
  sigset_t caught = endingSignals();
  sigaddset(&caught, SIGCHLD);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &caught, &previous);
  base::Cleanup restore_mask([&previous] { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  base::Cleanup destroy_attr([&attr] { ::posix_spawnattr_destroy(&attr); });
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = endingSignals();
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  if (err != 0) return fail(base::PosixError("run " + program, err).message());

  int status = 0;
  bool interrupted = false;
  const sigset_t ending = endingSignals();
  if (!waitChild(pid, status, ending, std::chrono::steady_clock::now() + limit, interrupted)) {
    ::kill(-pid, SIGTERM);
    sigset_t nothing;
    sigemptyset(&nothing);
    bool ignored = false;
    if (!waitChild(pid, status, nothing, std::chrono::steady_clock::now() + kToolGrace, ignored)) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Whatever the tool started in its group goes with it.
    ::kill(-pid, SIGKILL);
    if (interrupted) return fail(shown + " was ended: stowline-root was asked to stop");
    return fail(shown + " did not end within " + std::to_string(limit.count()) + " s");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) {
    return fail(shown + " ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  return fail(shown + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

// A folder only root may enter, for the Z-Wave tools to write into and read
// from: nothing the caller can reach lies on the way.
std::optional<Stop> makePrivateFolder(const RootPaths& paths, std::string& folder) {
  std::string pattern = paths.scratch_parent + "/stowline-root.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(
        base::PosixError("create a private folder in " + paths.scratch_parent, errno).message());
  }
  folder = pattern;
  return std::nullopt;
}

void removeFolder(const std::string& folder) {
  std::error_code ec;
  // remove_all never follows a link; only root could have put one here.
  std::filesystem::remove_all(folder, ec);
}

using Verb = std::optional<Stop> (*)(const RootPaths&, const RootConfig&,
                                     const std::vector<std::string>&);

std::optional<Stop> putBack(const RootPaths& paths, const RootConfig& config,
                            const std::vector<std::string>& a) {
  if (auto stop = checkFolder(config, a[0])) return stop;
  if (auto stop = checkAppFile(config, a[1], a[2])) return stop;
  Outcome why = Outcome::kFailed;
  const std::string saved = a[0] + "/" + a[1] + "_" + base::SplitPath(a[2]).base;
  base::Result<base::UniqueFd> source = OpenRegularNoFollow(saved, &why);
  if (!source) return fromFile({why, source.error().message()});
  FileResult r = ReplaceFile(source->get(), a[2], nullptr, paths.after_check);
  if (r.outcome != Outcome::kDone) return fromFile(r);
  return std::nullopt;
}

std::optional<Stop> setOwner(const RootPaths&, const RootConfig& config,
                             const std::vector<std::string>& a) {
  if (auto stop = checkAppFile(config, a[0], a[1])) return stop;
  Ownership owner;
  if (auto stop = parseOwnership(a[2], a[3], a[4], owner)) return stop;
  FileResult r = SetOwnership(a[1], owner);
  if (r.outcome != Outcome::kDone) return fromFile(r);
  return std::nullopt;
}

std::optional<Stop> service(const RootPaths& paths, const RootConfig& config,
                            const std::vector<std::string>& a) {
  const std::string& action = a[0];
  const std::string& name = a[1];
  const char* flag = action == "stop"      ? "-d"
                     : action == "start"   ? "-u"
                     : action == "restart" ? "-t"
                                           : nullptr;
  if (flag == nullptr) return refuse("service action " + action + " (stop, start or restart)");
  const bool hub = std::find(kHubServices.begin(), kHubServices.end(), name) != kHubServices.end();
  auto init = config.init.find(name);
  // systemd apps are started and stopped by the tool itself, not here.
  const bool daemontools_app = init != config.init.end() && init->second != "systemd";
  if (!plainName(name) || (!hub && !daemontools_app)) {
    return refuse(name + " is not a hub service or a configured daemontools app");
  }
  return runTool(paths.svc, {flag, paths.service_dir + "/" + name}, config.tool_limit);
}

std::optional<Stop> nvmSave(const RootPaths& paths, const RootConfig& config,
                            const std::vector<std::string>& a) {
  if (auto stop = checkFolder(config, a[0])) return stop;
  int err = 0;
  base::Result<base::UniqueFd> folder = OpenNoFollow(a[0], O_RDONLY | O_DIRECTORY, &err);
  if (!folder) {
    if (err == ELOOP || err == ENOTDIR) return refuse(a[0] + " holds a symbolic link");
    return fail(folder.error().message());
  }
  struct stat st;
  if (::fstat(folder->get(), &st) != 0)
    return fail(base::PosixError("stat " + a[0], errno).message());
  std::string scratch;
  if (auto stop = makePrivateFolder(paths, scratch)) return stop;
  base::Cleanup remove([&] { removeFolder(scratch); });
  if (auto stop = runTool(paths.zgw_backup, {"-b", scratch + "/nvm2.zip"}, config.tool_limit)) {
    return stop;
  }
  Outcome why = Outcome::kFailed;
  base::Result<base::UniqueFd> saved = OpenRegularNoFollow(scratch + "/nvm2.zip", &why);
  if (!saved) return fromFile({why, saved.error().message()});
  // The copy belongs to whoever owns the folder it lands in, and only to them.
  const Ownership owner{.uid = st.st_uid, .gid = st.st_gid, .mode = 0600};
  FileResult r = ReplaceFile(saved->get(), a[0] + "/nvm2.zip", &owner);
  if (r.outcome != Outcome::kDone) return fromFile(r);
  return std::nullopt;
}

std::optional<Stop> nvmRecover(const RootPaths& paths, const RootConfig& config,
                               const std::vector<std::string>& a) {
  if (auto stop = checkFolder(config, a[0])) return stop;
  Outcome why = Outcome::kFailed;
  base::Result<base::UniqueFd> saved = OpenRegularNoFollow(a[0] + "/nvm2.zip", &why);
  if (!saved) return fromFile({why, saved.error().message()});
  std::string scratch;
  if (auto stop = makePrivateFolder(paths, scratch)) return stop;
  base::Cleanup remove([&] { removeFolder(scratch); });
  const Ownership owner{.uid = 0, .gid = 0, .mode = 0600};
  FileResult r = ReplaceFile(saved->get(), scratch + "/nvm2.zip", &owner);
  if (r.outcome != Outcome::kDone) return fromFile(r);
  return runTool(paths.zgw_recover, {"-b", scratch + "/nvm2.zip"}, config.tool_limit);
}

struct VerbEntry {
  const char* name;
  size_t arguments;
  Verb run;
};

constexpr VerbEntry kVerbs[] = {
    {"put-back", 3, putBack}, {"set-owner", 5, setOwner},     {"service", 2, service},
    {"nvm-save", 1, nvmSave}, {"nvm-recover", 1, nvmRecover},
};

const json::value* member(const json::object& o, const char* key) { return o.if_contains(key); }

std::optional<std::string> textOf(const json::object& root, const char* key) {
  const json::value* v = member(root, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The strings of list `name` of `app`; an element that is not a string is skipped.
std::vector<std::string> listOf(const json::object& app, const char* name) {
  std::vector<std::string> texts;
  const json::value* list = member(app, name);
  if (list == nullptr || !list->is_array()) return texts;
  for (const json::value& v : list->get_array()) {
    if (v.is_string()) texts.emplace_back(v.get_string());
  }
  return texts;
}

}  // namespace

base::Result<RootConfig> ReadRootConfig(const RootPaths& paths) {
  const std::string& path = paths.config_file;
  int err = 0;
  base::Result<base::UniqueFd> fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, &err);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::PosixError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("configuration " + path + " is not a regular file");
  if (paths.config_owned_by_root && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    return base::Fail("configuration " + path + " is not root's alone to change");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PosixError("read " + path, errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object())
    return base::Fail("configuration " + path + " is not a JSON object");
  const json::object& root = parsed.get_object();
  RootConfig config;
  std::optional<std::string> backup = textOf(root, "tmpBackupPath");
  std::optional<std::string> snapshot = textOf(root, "snapshotFile");
  if (!backup || !snapshot) {
    return base::Fail("configuration " + path + " names no tmpBackupPath or snapshotFile");
  }
  config.backup_folder = *backup;
  // The tool's own limit for one command bounds the tools run here too; the
  // caller cannot end them itself once they run as root.
  if (const json::value* limit = member(root, "commandTimeoutSeconds");
      limit != nullptr && limit->is_number()) {
    boost::system::error_code bad;
    const double seconds = std::trunc(limit->to_number<double>(bad));
    if (!bad && seconds >= 1 && seconds <= 86400) config.tool_limit = std::chrono::seconds(
        static_cast<long>(seconds));
  }
  config.snapshot_folder = *snapshot;
  const json::value* apps = member(root, "apps");
  if (apps != nullptr && apps->is_object()) {
    for (const auto& [name, app] : apps->get_object()) {
      if (!app.is_object()) continue;
      const std::string app_name(name);
      config.files[app_name] = listOf(app.get_object(), "files");
      std::vector<std::string> service = listOf(app.get_object(), "service");
      if (!service.empty()) config.init[app_name] = service.front();
    }
  }
  return config;
}

int RunRootSide(const RootPaths& paths, const std::vector<std::string>& args, std::ostream& err) {
  auto say = [&err](const Stop& stop) {
    err << "stowline-root: " << stop.line << "\n" << std::flush;
    return stop.status;
  };
  if (args.empty())
    return say(refuse("no verb (put-back, set-owner, service, nvm-save, nvm-recover)"));
  const VerbEntry* verb = nullptr;
  for (const VerbEntry& v : kVerbs) {
    if (args[0] == v.name) verb = &v;
  }
  if (verb == nullptr) return say(refuse("unknown verb " + args[0]));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (rest.size() != verb->arguments) {
    return say(refuse(args[0] + " takes " + std::to_string(verb->arguments) + " arguments, not " +
                      std::to_string(rest.size())));
  }
  base::Result<RootConfig> config = ReadRootConfig(paths);
  if (!config) return say(fail(config.error().message()));
  if (std::optional<Stop> stop = verb->run(paths, *config, rest)) return say(*stop);
  return kExitDone;
}

}  // namespace privileged
