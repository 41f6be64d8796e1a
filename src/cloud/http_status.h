// The status of an HTTP answer as the cloud transfers report it: the last
// status line among the headers, and the short "<code> <reason>" text that an
// error names. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Keeps `header` in `*last_status_line`, without its line end, when it is a
// status line ("HTTP/1.1 204 No Content"); other header lines leave it alone.
void KeepStatusLine(std::string_view header, std::string* last_status_line);
// "204 No Content": the code, a blank and the reason phrase of `raw_line`, the
// standard one when the server gave none.
std::string StatusLine(long code, std::string_view raw_line);

}  // namespace cloud
