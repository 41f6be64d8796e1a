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

// A refusal or failure on its way out: the status and its line (one per
// refused half of a set-owner); or a verb done with an answer for the tool.
struct Stop {
  int status;
  std::vector<std::string> lines;
  // Written as it is, without the program's prefix: the tool reads it.
  std::string answer{};
};

Stop refuse(const std::string& what) { return {kExitRefused, {"refused: " + what}}; }
Stop fail(const std::string& what) { return {kExitFailed, {what}}; }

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

std::optional<uid_t> userId(const std::string& user) {
  struct passwd pw, *found = nullptr;
  char buf[16384];
  if (!plainName(user) || ::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return pw.pw_uid;
}

std::optional<gid_t> groupId(const std::string& group) {
  struct group gr, *found = nullptr;
  char buf[16384];
  if (!plainName(group) || ::getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

// The owner-and-group half of a set-owner; "-" for both leaves it out.
std::optional<Stop> parseOwner(const std::string& user, const std::string& group,
                               OwnershipRequest& out) {
  if (user == "-" && group == "-") return std::nullopt;
  std::optional<uid_t> uid = userId(user);
  if (!uid) return refuse("user " + user + " is unknown");
  std::optional<gid_t> gid = groupId(group);
  if (!gid) return refuse("group " + group + " is unknown");
  out.owner = std::make_pair(*uid, *gid);
  out.user_name = user;
  out.group_name = group;
  return std::nullopt;
}

// The mode half; "-" leaves it out.
std::optional<Stop> parseMode(const std::string& mode, OwnershipRequest& out) {
  if (mode == "-") return std::nullopt;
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

  // The ending signals and SIGCHLD, blocked for the whole verb, are taken by
  // sigtimedwait only; the child starts with none blocked and their default
  // actions, the stop signals included.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  base::Cleanup destroy_attr([&attr] { ::posix_spawnattr_destroy(&attr); });
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = endingSignals();
  for (int sig : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  // The caller's standard input is not the tool's to read.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  base::Cleanup destroy_actions([&actions] { ::posix_spawn_file_actions_destroy(&actions); });
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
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

// Holds the writing verbs apart from each other (see write_lock.h), waiting
// for the others as long as a tool may run.
std::expected<base::UniqueFd, Stop> lockWrites(const RootPaths& paths, const RootConfig& config,
                                               const std::string& verb) {
  auto lock = TakeWriteLock(paths.lock_folder, verb, config.tool_limit, paths.lock_wait);
  if (!lock) return std::unexpected(fromFile(lock.error()));
  return std::move(*lock);
}

using Verb = std::optional<Stop> (*)(const RootPaths&, const RootConfig&,
                                     const std::vector<std::string>&);

// Opens the file `name` of the working folder `folder` for reading: root
// reads only what the service user made there, a regular file with one name
// owned by the folder's owner. A hard link or a file of another owner could
// be any file of the file system, whatever the kernel's link protection says.
base::Result<base::UniqueFd> openSaved(const std::string& folder, const std::string& name,
                                       Outcome* why) {
  const std::string path = folder + "/" + name;
  int err = 0;
  base::Result<base::UniqueFd> dir = OpenNoFollow(folder, O_RDONLY | O_DIRECTORY, &err);
  if (!dir) {
    *why = err == ELOOP || err == ENOTDIR ? Outcome::kRefused : Outcome::kFailed;
    if (*why == Outcome::kRefused) return base::Fail(path + " holds a symbolic link");
    return std::unexpected(dir.error());
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  base::UniqueFd fd(::openat(dir->get(), name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    *why = code == ELOOP ? Outcome::kRefused : Outcome::kFailed;
    if (*why == Outcome::kRefused) return base::Fail(path + " holds a symbolic link");
    return std::unexpected(base::PosixError(path, code));
  }
  struct stat st, owner;
  if (::fstat(fd.get(), &st) != 0 || ::fstat(dir->get(), &owner) != 0) {
    *why = Outcome::kFailed;
    return std::unexpected(base::PosixError("stat " + path, errno));
  }
  *why = Outcome::kRefused;
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  if (st.st_nlink != 1) return base::Fail(path + " has more than one name (a hard link)");
  if (st.st_uid != owner.st_uid) {
    return base::Fail(path + " is not owned by the owner of " + folder);
  }
  return fd;
}

std::optional<Stop> putBack(const RootPaths& paths, const RootConfig& config,
                            const std::vector<std::string>& a) {
  if (auto stop = checkFolder(config, a[0])) return stop;
  if (auto stop = checkAppFile(config, a[1], a[2])) return stop;
  Outcome why = Outcome::kFailed;
  base::Result<base::UniqueFd> source =
      openSaved(a[0], a[1] + "_" + base::SplitPath(a[2]).base, &why);
  if (!source) return fromFile({why, source.error().message()});
  auto lock = lockWrites(paths, config, "put-back of " + a[2]);
  if (!lock) return lock.error();
  FileResult r = ReplaceFile(source->get(), a[2], nullptr, paths.put_back);
  if (r.outcome != Outcome::kDone) return fromFile(r);
  // The tool holds these bytes against the digest its manifest recorded.
  return Stop{.status = kExitDone, .lines = {}, .answer = std::string(kPutBackDigest) + r.md5};
}

// Each half of the request on its own, as the tool's ownership record is
// applied: a refused owner does not keep a valid mode off, nor the other way
// round, and every refusal keeps its line.
std::optional<Stop> setOwner(const RootPaths&, const RootConfig& config,
                             const std::vector<std::string>& a) {
  if (auto stop = checkAppFile(config, a[0], a[1])) return stop;
  Stop stop{kExitDone, {}};
  auto note = [&stop](const Stop& s) {
    if (stop.status != kExitRefused) stop.status = s.status;
    stop.lines.insert(stop.lines.end(), s.lines.begin(), s.lines.end());
  };
  OwnershipRequest request;
  if (auto s = parseOwner(a[2], a[3], request)) note(*s);
  if (auto s = parseMode(a[4], request)) note(*s);
  OwnerBounds bounds;
  if (auto users = config.owners.find(a[0]); users != config.owners.end()) {
    for (const std::string& user : users->second) {
      if (std::optional<uid_t> uid = userId(user)) bounds.users.push_back(*uid);
    }
  }
  if (auto groups = config.groups.find(a[0]); groups != config.groups.end()) {
    for (const std::string& group : groups->second) {
      if (std::optional<gid_t> gid = groupId(group)) bounds.groups.push_back(*gid);
    }
  }
  if (request.owner || request.mode) {
    for (const FileResult& r : SetOwnership(a[1], request, bounds)) note(fromFile(r));
  }
  if (stop.lines.empty()) return std::nullopt;
  return stop;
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
  // Held until the private folder is gone: the tool's file there counts too.
  auto lock = lockWrites(paths, config, "nvm-save");
  if (!lock) return lock.error();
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
  base::Result<base::UniqueFd> saved = openSaved(a[0], "nvm2.zip", &why);
  if (!saved) return fromFile({why, saved.error().message()});
  struct stat st;
  if (::fstat(saved->get(), &st) != 0) {
    return fail(base::PosixError("stat " + a[0] + "/nvm2.zip", errno).message());
  }
  if (static_cast<uint64_t>(st.st_size) > kNvmCap) {
    return refuse(a[0] + "/nvm2.zip holds " + std::to_string(st.st_size) +
                  " bytes, more than the " + std::to_string(kNvmCap) +
                  " a controller's memory can take");
  }
  // Held until the private copy is gone, not only until its rename.
  auto lock = lockWrites(paths, config, "nvm-recover");
  if (!lock) return lock.error();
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
      config.owners[app_name] = listOf(app.get_object(), "owners");
      config.groups[app_name] = listOf(app.get_object(), "groups");
    }
  }
  return config;
}

int RunRootSide(const RootPaths& paths, const std::vector<std::string>& args, std::ostream& err) {
  // A stop signal would freeze the root side with its file open and its
  // tool's limit held; the caller's SIGTERM waits until the verb can take it
  // (between chunks of a copy, or while a tool runs) and undo what it made.
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  sigset_t blocked = endingSignals();
  sigaddset(&blocked, SIGCHLD);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  base::Cleanup restore_mask([&previous] {
    // A signal the verb has answered already ends nothing more: the verb's
    // status and line are the answer.
    const sigset_t ending = endingSignals();
    timespec now{};
    while (::sigtimedwait(&ending, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
  auto say = [&err](const Stop& stop) {
    if (!stop.answer.empty()) err << stop.answer << "\n";
    for (const std::string& line : stop.lines) err << "stowline-root: " << line << "\n";
    err << std::flush;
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
