// The run's settings record and its two readers. The record is filled once at
// start-up, from the configuration file and then the hub file; the command line
// adds JwtToken, FileHref and UploadPath. After that it is only read, and every
// operation receives it by const reference.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/hub_paths.h"
#include "util/error.h"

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

}  // namespace config
