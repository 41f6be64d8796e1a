#include "get_archive.h"

#include "config/functions.h"
#include "util/parse_args.h"

bool FromCloud(const config::Settings& settings) {
  return !settings.FileHref.empty() && !settings.JwtToken.empty();
}

util::Result<ArchiveSource> GetArchive(const config::Settings& settings,
                                       const std::vector<std::string>& args,
                                       const ArchiveDownload& download, const util::Env& env) {
  if (!FromCloud(settings)) return ArchiveSource{.path = util::ArchiveArgument(args)};
  util::Result<std::string> saved =
      download(settings.CloudRootURL + "/" + settings.FileHref, settings.JwtToken, env);
  if (!saved) return std::unexpected(saved.error());
  return ArchiveSource{.path = *saved, .downloaded = true};
}
