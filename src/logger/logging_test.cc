/*
 * Checks which lines the logger writes at each level, how a line and its value are rendered, and
 * what is remembered about errors. Tests that need real output hold a LogCapture, set up with a
 * level name, and read the log back from it; the formatting tests call FormatLine and Value
 * directly and touch no file. The level, the clock and the error count are shared by the whole
 * process, so a test either compares differences or puts back what it changed.
 */
#include "logger/logging.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/time_zone.h"

namespace logger {
namespace {

using testing_support::LogCapture;

// The match is exact: another case, a leading space or a longer word such as "warning" falls back
// to info, as does the empty name.
TEST(ParseLevel, MapsExactNamesAndEverythingElseToInfo) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError}, {"fatal", Level::kFatal}, {"panic", Level::kPanic},
      {"Debug", Level::kInfo},  {"trace", Level::kInfo},  {"warning", Level::kInfo},
      {"", Level::kInfo},       {"DEBUG", Level::kInfo},  {" debug", Level::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("level name \"") + c.name + "\"");
    EXPECT_EQ(ParseLevel(c.name), c.want);
  }
}

// Unknown names behave as info here too. At "warn" only Error still writes, while "fatal" and
// "panic" silence even Error.
TEST(LogLevel, DecidesWhichOperationsWrite) {
  struct Case {
    const char* level;
    bool debug, info, error;
  } cases[] = {
      {"debug", true, true, true},    {"info", false, true, true},
      {"warn", false, false, true},   {"error", false, false, true},
      {"Debug", false, true, true},   {"trace", false, true, true},
      {"warning", false, true, true}, {"", false, true, true},
      {"fatal", false, false, false}, {"panic", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LogLevel \"") + c.level + "\"");
    LogCapture log(c.level);
    Debug("d", "debug line");
    Info("i", "info line");
    Error("e", "error line");
    std::string text = log.Text();
    // Each pattern begins at the tag and ends with the newline, so whatever stands before the tag
    // does not matter, but a cut or extended line fails.
    EXPECT_EQ(text.find("<d> debug line\n") != std::string::npos, c.debug) << text;
    EXPECT_EQ(text.find("<i> info line\n") != std::string::npos, c.info) << text;
    EXPECT_EQ(text.find("<e> error line\n") != std::string::npos, c.error) << text;
    // The file is made by the first line written, so a level that suppresses all three calls must
    // leave no file behind.
    if (!c.debug && !c.info && !c.error) {
      EXPECT_FALSE(std::filesystem::exists(log.LogFile())) << "no file may be created";
    }
  }
}

TEST(LastErrorLine, IsTheLastErrorWhateverTheLevel) {
  // The two ends of the scale: at "panic" Error writes nothing to the file, yet the count and the
  // last line must still move on.
  for (const char* level : {"debug", "panic"}) {
    SCOPED_TRACE(level);
    LogCapture log(level);
    // Only the difference is checked, because errors logged earlier in the process may already be
    // counted.
    const uint64_t before = ErrorCount();
    Error("e", "first");
    Info("i", "not an error");
    Error("main", base::Error::New("second"));
    EXPECT_EQ(ErrorCount(), before + 2);
    // The remembered line has neither time nor newline, and the Info call in between must not
    // replace it.
    EXPECT_EQ(LastErrorLine(), "<main> second");
  }
}

TEST(LogInit, OpensNoFileAndTheFirstLineDoes) {
  LogCapture log("info");
  EXPECT_FALSE(std::filesystem::exists(log.LogFile()));
  EXPECT_EQ(CurrentLevel(), Level::kInfo);

  Error("main", "Reading configuration...");
  Info("a <b> c", std::vector<std::string>{"x", "y"});

  // regex_match must cover the whole text, so an extra line fails as well. The tag goes between
  // the angle brackets unescaped, which turns "a <b> c" into "<a <b> c>".
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} <main> Reading configuration\.\.\.\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} <a <b> c> \[x y\]\n)");
  EXPECT_TRUE(std::regex_match(log.Raw(), line)) << log.Raw();
}

// Lines take their time from the clock given at start-up, not from the
// system's: a test's clock stamps them.
TEST(UseClock, LinesCarryTheGivenClocksTime) {
  // Never deleted, so a reference the logger still holds to it cannot dangle, even at process
  // exit.
  static testing_support::FakeClock* clock = new testing_support::FakeClock();
  // Advance takes a step, not a time; the difference lands the clock on the wanted second wherever
  // it started.
  clock->Advance(std::chrono::system_clock::from_time_t(1670594607) - clock->Now());
  UseClock(*clock);
  {
    LogCapture log("info");
    Info("main", "one");
    // 25 hours change both the date and the hour, so a stamp that was kept from the first line
    // would show.
    clock->Advance(std::chrono::hours(25));
    Error("main", "two");
    const auto t = std::chrono::system_clock::from_time_t(1670594607);
    // The expected text is built with FormatLine, so the test holds in any local time zone.
    EXPECT_EQ(log.Raw(), FormatLine(t, "main", "one") +
                             FormatLine(t + std::chrono::hours(25), "main", "two"));
  }
  // Later tests in this process would otherwise go on logging with the fake clock's time.
  UseClock(base::RealClock());
}

TEST(FormatLine, LocalDateTimeTagAndValue) {
  // POSIX zone strings count westward, so "-01" lies east: 14:03:27 UTC becomes 15:03:27.
  testing_support::ScopedTimeZone zone("XYZ-01");  // one hour east of UTC
  // The 999 ms must be cut off, not rounded: the line says 27 seconds, not 28.
  auto t = std::chrono::system_clock::from_time_t(1670594607) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatLine(t, "main", "Reading configuration..."),
            "2022/12/09 15:03:27 <main> Reading configuration...\n");
  EXPECT_EQ(FormatLine(t, "<ParseArgs>--file-href ", "x.zip"),
            "2022/12/09 15:03:27 <<ParseArgs>--file-href > x.zip\n");
}

// Past 2038 the time reaches the line only where time_t has 64 bits. Debian 12's armhf C
// library has a 32-bit time_t: there the line's time is wrong after 2038-01-19, the limit the
// README states. When this test fails there, the build got a 64-bit time_t: the README's
// limit is gone.
TEST(FormatLine, TimePast2038) {
  using namespace std::chrono;
  // July falls in this zone's summer time, two hours ahead of UTC, so 12:00 UTC is expected as
  // 14:00.
  testing_support::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const system_clock::time_point t = sys_days{year{2040} / July / 1} + hours{12};
  const std::string line = FormatLine(t, "main", "x");
  if constexpr (sizeof(std::time_t) >= 8) {
    EXPECT_EQ(line, "2040/07/01 14:00:00 <main> x\n");
  } else {
    EXPECT_FALSE(line.starts_with("2040/")) << line;
  }
}

// A successful Error and nullptr both read "<nil>". A double drops needless decimals (8080.0 gives
// "8080") and turns to an exponent when large or small (1e6 gives "1e+06").
TEST(Value, DefaultTextForms) {
  struct Case {
    const char* name;
    Value value;
    const char* want;
    // True just for the string rows, the empty string included; an error or a list has a text form
    // but does not count as text.
    bool is_text;
  } cases[] = {
      {"text", Value("plain text"), "plain text", true},
      {"std::string", Value(std::string("s")), "s", true},
      {"empty text", Value(""), "", true},
      {"error", Value(base::Error::New("open /x: denied")), "open /x: denied", false},
      {"success", Value(base::Error()), "<nil>", false},
      {"list", Value(std::vector<std::string>{"a", "b", "c"}), "[a b c]", false},
      {"empty list", Value(std::vector<std::string>{}), "[]", false},
      {"int", Value(-42), "-42", false},
      {"long long", Value(1234567890123LL), "1234567890123", false},
      {"size_t", Value(size_t{7}), "7", false},
      {"whole double", Value(8080.0), "8080", false},
      {"fraction", Value(0.5), "0.5", false},
      {"large double", Value(1e6), "1e+06", false},
      {"small double", Value(0.00001), "1e-05", false},
      {"nil", Value(nullptr), "<nil>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.text(), c.want);
    EXPECT_EQ(c.value.is_text(), c.is_text);
  }
}

}  // namespace
}  // namespace logger
