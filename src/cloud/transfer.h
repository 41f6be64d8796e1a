// Transfers of backup archives to and from the cloud backup service over HTTPS,
// authorised by a bearer token. Both directions stream: an archive of any size
// is sent and received with a small, fixed amount of memory. The token never
// appears in a log line or an error text. Each call blocks its thread until the
// transfer has ended; calls on different threads are independent. A connection
// that is not made within env.paths.cloud_connect_limit fails with "connect
// timeout", a transfer that averages under base::kCloudStallBytesPerSecond
// over env.paths.cloud_stall_limit with "stalled transfer" in its error text.
// A stop signal ends either transfer within about a second (see CurlRequest)
// and fails it with "transfer ended: the run received SIGTERM".
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"

namespace cloud {

// Sends the archive at `file` to `url` as a PUT of {"Name":"","Content":"<base64>"}.
// Success means the service answered 204; any other answer fails with its status
// line ("200 OK"). The archive itself is left alone either way.
[[nodiscard]] base::Error Upload(const std::string& url, const std::string& file,
                                 const std::string& token, const base::Env& env);

// Fetches the base64 body at `url`, decodes it and saves it as
// env.paths.download_dir + "/" + <Unix time in ns> + ".zip" (mode 0600), never
// replacing an existing file. Returns the saved path. On failure no file is left.
// Each piece is written only where the space rule (stage::CheckFreeSpace on
// env.disk) leaves room for it; else the download stops with "download
// stopped: not enough free space in ...".
[[nodiscard]] base::Result<std::string> Download(const std::string& url,
                                                 const std::string& token,
                                                 const base::Env& env);

}  // namespace cloud
