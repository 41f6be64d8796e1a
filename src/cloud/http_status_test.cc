/*
 * Checks the two halves of status reporting: KeepStatusLine picks the line to keep from the
 * headers, and StatusLine turns such a line into the text to report.
 */
#include "cloud/http_status.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cloud {
namespace {

TEST(StatusLine, TheServersReasonElseTheStandardOne) {
  // The server's reason wins, with trailing blanks cut. Without one the code supplies the phrase,
  // even for an empty line; 299 has no standard phrase and stays bare, with no blank after it.
  struct Case {
    long code;
    std::string_view raw_line;
    std::string want;
  } cases[] = {
      {204, "HTTP/1.1 204 No Content", "204 No Content"},
      {200, "HTTP/1.1 200 Fine Thanks  ", "200 Fine Thanks"},
      {201, "HTTP/2 201", "201 Created"},
      {503, "", "503 Service Unavailable"},
      {299, "HTTP/1.1 299", "299"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_line);
    EXPECT_EQ(StatusLine(c.code, c.raw_line), c.want);
  }
}

// Interim answers and redirects come first: the last status line counts.
TEST(KeepStatusLine, KeepsTheLastStatusLineWithoutItsLineEnd) {
  std::string last;
  for (std::string_view header :
       std::vector<std::string_view>{"HTTP/1.1 100 Continue\r\n", "\r\n",
                                     "HTTP/1.1 204 No Content\r\n", "Content-Length: 0\r\n"}) {
    // One string goes through all four calls: the 204 line replaces the 100 line, and
    // Content-Length leaves it alone.
    KeepStatusLine(header, &last);
  }
  EXPECT_EQ(last, "HTTP/1.1 204 No Content");
}

}  // namespace
}  // namespace cloud
