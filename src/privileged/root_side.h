// stowline-root: the only program the tool's user may run as root (through
// sudo). It takes one verb with fixed arguments, checks every folder, app,
// file and service against the root-owned configuration it reads itself, and
// refuses everything else with exit status 2 and one line. Single-threaded.
//
//   put-back FOLDER APP FILE          FOLDER/APP_BASE becomes FILE (BASE: FILE's
//                                     last component); FILE keeps its owner and mode
//                                     (a FILE with a second name is refused).
//                                     Done, the one line "md5 <32 hex digits>": the
//                                     digest of the bytes written, before the rename
//   set-owner APP FILE USER GROUP MODE  "-" for both USER and GROUP, or for
//                                     MODE, leaves that half as it is
//   service stop|start|restart NAME   /usr/bin/svc -d|-u|-t /etc/service/NAME
//   nvm-save FOLDER                   the Z-Wave controller's memory into FOLDER/nvm2.zip
//   nvm-recover FOLDER                the Z-Wave controller's memory from FOLDER/nvm2.zip
//
// put-back, nvm-save and nvm-recover hold the write lock (write_lock.h) from
// before their space check until their work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hub_paths.h"
#include "privileged/no_follow.h"
#include "privileged/write_lock.h"

namespace privileged {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;

// What starts the one line a put-back that was done writes: the digest follows.
inline constexpr char kPutBackDigest[] = "md5 ";

// The fixed places the root side uses. The installed program always uses the
// defaults (it takes no option that changes them); only tests build others.
struct RootPaths {
  std::string config_file = base::kConfigFile;
  std::string svc = "/usr/bin/svc";
  std::string service_dir = "/etc/service";
  std::string zgw_backup = "/usr/local/bin/zgw_backup.sh";
  std::string zgw_recover = "/usr/local/bin/zgw_recover.sh";
  // Where the private folder the Z-Wave tools write into is made.
  std::string scratch_parent = "/tmp";
  // The folder of the lock the writing verbs take (see write_lock.h).
  std::string lock_folder = kWriteLockFolder;
  // Whether the configuration file must be root's and writable by root only.
  bool config_owned_by_root = true;
  // Tests only: act at the worst moments of a put-back.
  ReplaceHooks put_back;
  // Tests only: told when a writing verb finds the lock held.
  LockWaitHook lock_wait;
};

// What the root side takes from the configuration file.
struct RootConfig {
  std::string backup_folder;    // "tmpBackupPath"
  std::string snapshot_folder;  // "snapshotFile"
  // App -> its "files"; app -> the first element of its "service" list.
  std::map<std::string, std::vector<std::string>> files;
  std::map<std::string, std::string> init;
  // App -> its optional "owners" and "groups": users and groups set-owner may
  // give its files beyond those each file or its folder already has.
  std::map<std::string, std::vector<std::string>> owners, groups;
  // "commandTimeoutSeconds": how long one tool run here may take.
  std::chrono::seconds tool_limit{300};
};

// Reads the configuration at `paths.config_file`, opened without following
// links; a file not owned by root, or writable by group or others, is refused.
[[nodiscard]] base::Result<RootConfig> ReadRootConfig(const RootPaths& paths);

// The largest nvm2.zip that nvm-recover takes: far above any controller's.
inline constexpr uint64_t kNvmCap = 16ull * 1024 * 1024;

// Runs one command line (the arguments after the program path) and returns the
// exit status: 0 done, 1 failed, 2 refused. The line of a refusal or failure
// (one per refused half of a set-owner), and a done put-back's digest line, go
// to `err` (the program passes standard output, which the tool captures into
// its log; the tools it runs write there too). For the verb's whole run SIGTERM, SIGINT and SIGHUP are
// blocked and taken only where the verb can end cleanly, and SIGTSTP, SIGTTIN
// and SIGTTOU are ignored (a stopped root side would hold its file and its
// limit), so it sets the process's signal state: one verb per process.
int RunRootSide(const RootPaths& paths, const std::vector<std::string>& args, std::ostream& err);

}  // namespace privileged
