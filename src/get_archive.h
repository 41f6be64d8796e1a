// Getting the archive that a restore or a check works on: downloaded from the
// cloud when the settings name a file reference and a token, else the local
// archive the command line names. Blocks on the download; main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace config {
struct Settings;
}

// Fetches an archive as the restore does; returns its local path.
using ArchiveDownload = std::function<base::Result<std::string>(
    const std::string& url, const std::string& token, const base::Env& env)>;

// Where the archive came from: `downloaded` when `path` is a file the download
// wrote (the caller removes it), else the command line's own (maybe empty).
struct ArchiveSource {
  std::string path;
  bool downloaded = false;
};

// Whether the settings name a cloud archive: a file reference and a token.
[[nodiscard]] bool FromCloud(const config::Settings& settings);

// Downloads CloudRootURL/FileHref with the token when FromCloud, else takes
// the local archive of `args` (the arguments after the program path). Fails
// only when the download fails; logs nothing.
[[nodiscard]] base::Result<ArchiveSource> GetArchive(const config::Settings& settings,
                                                     const std::vector<std::string>& args,
                                                     const ArchiveDownload& download,
                                                     const base::Env& env);
