// dpkg's package database, read for the versions that go into app.info.
#include <cstdint>
#include <set>
#include <string>

#include "backup/get_hub_info.h"
#include "fuzz_support.h"
#include "stage/stage_folder.h"

// Hands the input to GetAllAppVersions as the status file, with two apps configured, then walks
// the app.info in the working folder line by line. A refusal, an unterminated line, a missing TAB
// or an unlisted name aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  static const std::string folder = [] {
    std::string f = fuzz::ProcessScratch().path() + "/dpkg";
    std::filesystem::create_directories(f);
    return f;
  }();
  base::Env env;
  env.paths.dpkg_status = folder + "/status";
  fuzz::WriteFile(env.paths.dpkg_status, fuzz::AsText(data, size));
  config::Settings settings;
  settings.TmpBackupPath = folder;
  settings.Apps["larkspan"]["files"] = {"/etc/larkspan.conf"};
  // Even with an empty file list, this app's name is accepted below.
  settings.Apps["a"]["files"] = {};
  // The folder outlasts each input, so this clears the lines left by the previous one.
  fuzz::WriteFile(folder + "/app.info", "");

  stage::StageFolder stage = stage::StageFolder::Backup(settings);
  fuzz::Check(backup::GetAllAppVersions(stage, env).ok(), "a readable status file was refused");
  // Only wanted packages, one "name TAB version" line each.
  static const std::set<std::string> wanted = {"larkspan", "a", "quorith", "zv-zw-flash",
                                               "zelvano"};
  std::string info = fuzz::ReadFile(folder + "/app.info");
  size_t at = 0;
  while (at < info.size()) {
    size_t lf = info.find('\n', at);
    fuzz::Check(lf != std::string::npos, "app.info ends inside a line");
    std::string_view line(info.data() + at, lf - at);
    size_t tab = line.find('\t');
    fuzz::Check(tab != std::string_view::npos, "an app.info line without a TAB");
    fuzz::Check(wanted.count(std::string(line.substr(0, tab))) == 1,
                "app.info names a package nobody asked for");
    // After the last line feed this equals info.size() and ends the loop; an empty app.info passes
    // unchecked.
    at = lf + 1;
  }
  return 0;
}
