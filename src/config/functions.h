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

struct Settings {
  AppMap Apps;
  std::string Websocket;
  double WsPort = 0;
  std::string Client;
  std::string AppName;
  std::string JwtToken;  // Secret: never logged, printed or written.
  std::string FileHref;
  std::string UploadPath;
  std::string CloudRootURL;
  std::string TmpBackupPath;
  std::string SnapshotFile;
  std::string ChecksumFile;
  std::string ArchiveURL;
  double ArchivePort = 0;
  std::string LogFilePath;
  std::string LogLevel;
};

// Reads the configuration file at `path` (config::HubPaths::config_file) into
// Apps, Websocket, WsPort, Client, AppName, TmpBackupPath, SnapshotFile,
// ChecksumFile, ArchiveURL, ArchivePort, LogFilePath and LogLevel.
// Trouble is reported on `out` as "<functions> " lines: the open error, the parse
// error, "false" for an absent or non-object "apps". The run cannot go on without
// these values, so a file that is missing, unreadable, not a JSON object, lacks a
// key other than "apps" or holds a value of the wrong type (also an app that is
// not an object, a list that is not an array, an element that is not a string)
// gives one more line naming the problem and returns that problem as an error.
[[nodiscard]] util::Error ReadConfigFile(Settings& settings, const std::string& path,
                                         std::ostream& out = std::cout);

// Reads "cloud_api_root_url" from the hub file at `hub_file` into CloudRootURL,
// else kDefaultCloudRootURL, silently; then UploadPath = CloudRootURL + "/hub/backups/".
// Cannot fail.
void StoragePathConfigFile(Settings& settings, const std::string& hub_file);

}  // namespace config
