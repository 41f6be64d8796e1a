// The run's settings record and its two readers. The record is filled once at
// start-up, from the configuration file and then the hub file; the command line
// adds JwtToken, FileHref and UploadPath. After that it is only read, and every
// operation receives it by const reference. The readers run on the main thread
// before the log exists, so they report on standard output, never to the log.
#pragma once

#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hub_paths.h"

namespace config {

// App name -> list name ("files", "service", others carried along) -> texts.
using AppLists = std::map<std::string, std::vector<std::string>>;
using AppMap = std::map<std::string, AppLists>;

inline constexpr double kDefaultCommandTimeout = 300;
inline constexpr double kMinCommandTimeout = 1;
inline constexpr double kMaxCommandTimeout = 86400;

// Each field says where it comes from: a key of the configuration file, the
// hub file or the command line.
struct Settings {
  // "apps": the apps whose data is backed up and restored. The app name also
  // names its service and its package; the list "files" holds the paths to back
  // up, the first element of "service" the init system of the app's service.
  AppMap Apps;
  // "websocket" and "ws_port": host and port of the core service's WebSocket.
  std::string Websocket;
  double WsPort = 0;
  // "client" and "appname": carried along; nothing uses them.
  std::string Client;
  std::string AppName;
  // --jwt-token: the cloud's bearer token; when set, a backup is uploaded and a
  // restore with FileHref downloads. Secret: never logged, printed or written.
  std::string JwtToken;
  // --file-path: the archive's reference on the cloud, joined to CloudRootURL.
  std::string FileHref;
  // Where a backup is uploaded: CloudRootURL + "/hub/backups/", or
  // CloudRootURL + "/" + the value of --upload-path.
  std::string UploadPath;
  // The hub file's "cloud_api_root_url", else kDefaultCloudRootURL; no "/" at its end.
  std::string CloudRootURL;
  // "tmpBackupPath": the backup working folder, ChecksumFile + "/backup"; a
  // restore unpacks the archive here.
  std::string TmpBackupPath;
  // "snapshotFile": the snapshot folder, ChecksumFile + "/snapshot".
  std::string SnapshotFile;
  // "checksumFile": the storage root, holding both working folders and the archives.
  std::string ChecksumFile;
  // "archiveURL" and "archivePort": carried along; nothing uses them.
  std::string ArchiveURL;
  double ArchivePort = 0;
  // "logFilePath" and "logLevel": the log file's folder and the level name.
  std::string LogFilePath;
  std::string LogLevel;
  // "commandTimeoutSeconds" (optional): how long one external command may run
  // before its process group is ended; whole seconds, kMinCommandTimeout to
  // kMaxCommandTimeout.
  double CommandTimeoutSeconds = kDefaultCommandTimeout;
  // "encryptionKeyFile" (optional): the absolute path of the archive key file;
  // empty when the key is absent and archives are not encrypted. The path only:
  // the key itself is read where an archive is packed or unpacked.
  std::string EncryptionKeyFile;
  // "keepLocalBackups" (optional): how many of its own archives a backup that
  // keeps its archive in ChecksumFile leaves there; 0 (the default) keeps all.
  int KeepLocalBackups = 0;
  // "jwtTokenFile" (optional): an absolute path to a file holding the bearer
  // token that a backup without --jwt-token uploads with; empty: none.
  std::string JwtTokenFile;
};

// Reads the configuration file at `path` (base::HubPaths::config_file) into
// Apps, Websocket, WsPort, Client, AppName, TmpBackupPath, SnapshotFile,
// ChecksumFile, ArchiveURL, ArchivePort, LogFilePath and LogLevel, and the
// optional CommandTimeoutSeconds (kDefaultCommandTimeout when absent),
// EncryptionKeyFile (a string holding an absolute path when present),
// KeepLocalBackups (a whole number from 0) and JwtTokenFile (absolute).
// Trouble is reported on `out` as "<functions> " lines: the open error, the parse
// error, "false" for an absent or non-object "apps". The run cannot go on without
// these values, so a file that is missing, unreadable, not a JSON object, lacks a
// key other than "apps" or holds a value of the wrong type (also an app that is
// not an object, a list that is not an array, an element that is not a string)
// gives one more line naming the problem and returns that problem as an error.
[[nodiscard]] base::Error ReadConfigFile(Settings& settings, const std::string& path,
                                         std::ostream& out = std::cout);

// Reads "cloud_api_root_url" from the hub file at `hub_file` into CloudRootURL,
// else kDefaultCloudRootURL, silently; then UploadPath = CloudRootURL + "/hub/backups/".
// Cannot fail.
void StoragePathConfigFile(Settings& settings, const std::string& hub_file);

// Refuses a CloudRootURL that does not begin with "https://" (in any case):
// the token and the archives travel inside TLS or not at all. The error names
// the hub file and the URL. For the runs that talk to the cloud.
[[nodiscard]] base::Error CheckCloudRootURL(const Settings& settings, const std::string& hub_file);

// Whether `path` is among the "files" that the settings list for `app`; false
// for an app that is not configured or has no such list.
[[nodiscard]] bool IsConfiguredFile(const Settings& settings, const std::string& app,
                                    const std::string& path);

}  // namespace config
