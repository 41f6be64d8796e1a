/*
 * Checks the structured logger's line format byte for byte at a fixed time, then its level filter
 * and Join. The format tests set a time zone first because the line carries local time. The filter
 * tests capture standard error, since that is where Log writes.
 */
#include "logger/structured.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/time_zone.h"

namespace logger {
namespace {

// 2022-12-09T14:03:27Z.
const auto kTime = std::chrono::system_clock::from_time_t(1670594607);

// Holds the zone a test has chosen until the fixture is destroyed or SetZone is called again.
class StructuredLineTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // The previous zone object is destroyed before the next one is made, so their scopes never
    // overlap when a test loops over zones.
    zone_.reset();
    zone_.emplace(tz);
  }

 private:
  std::optional<testing_support::ScopedTimeZone> zone_;
};

TEST_F(StructuredLineTest, ColourNameTimeAndPaddedMessage) {
  SetZone("UTC");
  // The message "m" is one character, so 43 blanks fill it up to 44.
  const std::string pad43(43, ' ');
  struct Case {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m[2022-12-09T14:03:27Z] m"},
      {Level::kFatal, "\x1b[31mFATA\x1b[0m[2022-12-09T14:03:27Z] m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m[2022-12-09T14:03:27Z] m"},
      {Level::kWarn, "\x1b[33mWARN\x1b[0m[2022-12-09T14:03:27Z] m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m[2022-12-09T14:03:27Z] m"},
      {Level::kDebug, "\x1b[37mDEBU\x1b[0m[2022-12-09T14:03:27Z] m"},
  };
  for (const Case& c : cases) {
    // Skips the escape byte and the bracket after it, so the trace reads "31mPANI..." and sends no
    // colour code to the terminal.
    SCOPED_TRACE(c.want + 2);
    EXPECT_EQ(FormatStructuredLine(c.level, "m", kTime), c.want + pad43 + " \n");
  }
}

// POSIX zone strings count hours west of UTC as positive. "XYZ-01:30" therefore lies east, turning
// 14:03 into 15:33+01:30, and "XYZ+05" lies west, giving 09:03-05:00.
TEST_F(StructuredLineTest, ZoneOffsetInLocalTime) {
  struct Case {
    const char* tz;
    const char* want_time;
  } cases[] = {
      {"UTC", "[2022-12-09T14:03:27Z]"},
      {"XYZ-01:30", "[2022-12-09T15:33:27+01:30]"},
      {"XYZ+05", "[2022-12-09T09:03:27-05:00]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    SetZone(c.tz);
    std::string line = FormatStructuredLine(Level::kInfo, "x", kTime);
    // The bracket is at index 13: five bytes of colour code, four of level name and four of reset
    // come before it.
    EXPECT_EQ(line.substr(13, std::string(c.want_time).size()), c.want_time) << line;
  }
}

// The body is compared with its padding, so each want_body of a short message adds up to 44
// characters. "done" takes 40 blanks; "done\n\n" keeps one line feed, which counts as a character
// and leaves 39. The accented case is five bytes but three characters, hence 41.
TEST_F(StructuredLineTest, MessageTrimmingAndWidth) {
  SetZone("UTC");
  const std::string head = "\x1b[36mINFO\x1b[0m[2022-12-09T14:03:27Z] ";
  const std::string long_message(50, 'L');
  struct Case {
    const char* name;
    std::string message;
    std::string want_body;
  } cases[] = {
      {"one trailing line feed removed", "done\n", "done" + std::string(40, ' ')},
      {"only one line feed removed", "done\n\n", "done\n" + std::string(39, ' ')},
      {"exactly 44", std::string(44, 'x'), std::string(44, 'x')},
      {"longer than 44 is not cut", long_message, long_message},
      {"width counts characters", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9" + std::string(41, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStructuredLine(Level::kInfo, c.message, kTime), head + c.want_body + " \n");
  }
}

TEST(StructuredLog, WritesToStandardErrorOnlyAtEnabledLevels) {
  testing_support::LogCapture log("warn");
  ::testing::internal::CaptureStderr();
  Log(Level::kInfo, "not at warn");
  Log(Level::kWarn, "warned");
  Log(Level::kError, "failed");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("not at warn"), std::string::npos) << err;
  EXPECT_NE(err.find("\x1b[33mWARN\x1b[0m["), std::string::npos) << err;
  // "warned" has six characters, so 38 blanks pad it, followed by the blank and line feed that end
  // the line.
  EXPECT_NE(err.find("] warned" + std::string(38, ' ') + " \n"), std::string::npos) << err;
  EXPECT_NE(err.find("] failed"), std::string::npos) << err;
}

// An error line is more verbose than the fatal level, so even that one is held back.
TEST(StructuredLog, FatalLevelSilencesTheLibrarysLines) {
  testing_support::LogCapture log("fatal");
  ::testing::internal::CaptureStderr();
  Log(Level::kError, "connection lost");
  Log(Level::kInfo, "connected");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The cases cover a text on either side of a number, two texts side by side, and an error beside a
// list, where neither is a text and a blank appears.
TEST(Join, BlankOnlyBetweenTwoNonTexts) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"text then error", Join({"connect failed: ", base::Error::New("refused")}),
       "connect failed: refused"},
      {"numbers", Join({1, 2, "x", 3, 4}), "1 2x3 4"},
      {"error then list", Join({base::Error::New("e"), std::vector<std::string>{"a"}}), "e [a]"},
      {"texts", Join({"a", "b"}), "ab"},
      {"nothing", Join({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace logger
