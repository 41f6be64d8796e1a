/*
 * Picks the archive to work on: given both a cloud reference and a token, the passed-in download
 * function fetches it; otherwise the command line's local argument is taken.
 */
#include "get_archive.h"

#include "command_line.h"
#include "config/settings.h"

bool FromCloud(const config::Settings& settings) {
  return !settings.FileHref.empty() && !settings.JwtToken.empty();
}

base::Result<ArchiveSource> GetArchive(const config::Settings& settings,
                                       const std::vector<std::string>& args,
                                       const ArchiveDownload& download, const base::Env& env) {
  if (!FromCloud(settings)) return ArchiveSource{.path = ArchiveArgument(args)};
  base::Result<std::string> saved =
      download(settings.CloudRootURL + "/" + settings.FileHref, settings.JwtToken, env);
  // A failed download does not fall back to the local archive.
  if (!saved) return std::unexpected(saved.error());
  return ArchiveSource{.path = *saved, .downloaded = true};
}
