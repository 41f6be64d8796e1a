// The status line of a cloud answer and its reason phrase: header lines as
// libcurl hands them over one by one, then the status text that an upload or
// a download reports. The first two bytes give the status code.
#include <cstdint>
#include <string>

#include "cloud/http_status.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long code = (data[0] << 8 | data[1]) % 1000;
  std::string_view headers = fuzz::AsText(data + 2, size - 2);

  std::string last;
  while (!headers.empty()) {
    size_t lf = headers.find('\n');
    size_t n = lf == std::string_view::npos ? headers.size() : lf + 1;
    cloud::KeepStatusLine(headers.substr(0, n), &last);
    headers.remove_prefix(n);
  }
  fuzz::Check(last.empty() || last.starts_with("HTTP/"), "kept a line that is no status line");
  fuzz::Check(last.find('\n') == std::string::npos, "a kept status line holds a line feed");

  std::string status = cloud::StatusLine(code, last);
  const std::string digits = std::to_string(code);
  fuzz::Check(status.starts_with(digits), "the status text does not start with its code");
  fuzz::Check(status.size() == digits.size() || status[digits.size()] == ' ',
              "no blank between code and reason phrase");
  fuzz::Check(status.back() != ' ', "the status text ends in a blank");
  return 0;
}
