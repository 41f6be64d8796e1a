// The "--check" mode: tells whether an archive would restore on this hub,
// without touching the hub. The archive (a local path, or downloaded as a
// restore would) is unpacked into a private folder of its own below the
// storage root, its manifest verified and its ownership record read, with the
// restore's own unpacking and verification; then a short report goes to
// standard output. Stops no service, runs no command, takes no run lock, and
// removes its folder (and a downloaded archive) before it returns. One
// sequence on the main thread.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "exit_status.h"
#include "get_archive.h"

namespace config {
struct Settings;
}

// Checks the archive that `args` (the arguments after the program path, the
// mode word first) or the settings' file reference and token name. Writes the
// report and a last line "verdict: ..." to `out`. Succeeds when the archive
// would restore on this hub, fails otherwise.
[[nodiscard]] Outcome startCheck(const config::Settings& settings,
                                 const std::vector<std::string>& args, const base::Env& env,
                                 std::ostream& out = std::cout);
[[nodiscard]] Outcome runCheck(const config::Settings& settings,
                               const std::vector<std::string>& args, const base::Env& env,
                               std::ostream& out, const ArchiveDownload& download);
