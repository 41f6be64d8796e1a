/*
 * Checks both directions of the envelope, writing and reading, mostly by comparing exact text or
 * values. Tables of named cases run through one loop, and SCOPED_TRACE puts the failing case into
 * the report. The encoding tests start from a message with a fixed time and id, so its JSON text
 * is known in advance. The building tests hand NewMessage a fake clock through base::Env, and in
 * one test fixed random words too. The reading tests look at both halves of ReadMessage, because a
 * recorded error does not keep the other members from being filled. The last test joins the
 * directions by reading back encoded messages.
 */
#include "messaging/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "testing/fake_clock.h"
#include "testing/fixed_random.h"

namespace messaging {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-15T04:50:02Z plus the given nanoseconds.
ZonedTime At(int64_t nanos, int64_t offset_seconds) {
  // The offset does not move the instant; it is only carried along for formatting. The cast is
  // needed because nanoseconds do not convert implicitly to a clock duration with coarser ticks. A
  // fraction such as 123456789 survives it only where system_clock ticks in nanoseconds.
  return ZonedTime{system_clock::time_point(seconds(1797310202)) +
                       std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)),
                   seconds(offset_seconds)};
}

// The type name and the value are not matched against each other, so a caller may pair any name
// with any value. Tags, Properties and ValueObj stay unset and CorrelationID stays empty, which
// the first whole-text comparison relies on.
OrimMessage Fixed(std::string val_t, MessageValue value) {
  OrimMessage m;
  m.Type = "cmd.x";
  m.Service = "s";
  m.ValueType = std::move(val_t);
  m.Value = std::move(value);
  m.Version = "1";
  m.CreationTime = At(0, 0);
  m.UID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return m;
}

// The check has to be a non-fatal EXPECT, since the ASSERT macros work only in functions returning
// void. A failed encoding marks the test as failed and yields "", so the caller's own comparisons
// still run.
std::string Encoded(const OrimMessage& m) {
  base::Result<std::string> r = EncodeMessage(m);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// One message goes through three states: optional members missing, then set, then set but empty.
// Comparing the whole text also pins the key order and the absence of spaces.
TEST(EncodeMessage, WholeTextOfABuiltMessage) {
  OrimMessage m = Fixed("string", std::string("full"));
  EXPECT_EQ(Encoded(m),
            R"({"type":"cmd.x","serv":"s","val_t":"string","val":"full","tags":null,"props":null,)"
            R"("ver":"1","corid":"","ctime":"2026-12-15T04:50:02Z",)"
            R"("uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  // The two containers order differently: tags keep the order given, "b" before "a", while props
  // come out sorted, "a" before "z".
  m.Tags = Tags{"b", "a"};
  m.Properties = Props{{"z", "1"}, {"a", "<2>"}};
  m.CorrelationID = "c";
  // A missing creation time is written as the fixed text 0001-01-01T00:00:00Z, not as null like
  // missing tags and props.
  m.CreationTime.reset();
  // Set only to show that it leaves no trace: the expected text below still takes "val" from
  // Value.
  m.ValueObj = "{\"never\":1}";
  EXPECT_EQ(Encoded(m),
            R"({"type":"cmd.x","serv":"s","val_t":"string","val":"full","tags":["b","a"],)"
            R"("props":{"a":"\u003c2\u003e","z":"1"},"ver":"1","corid":"c",)"
            R"("ctime":"0001-01-01T00:00:00Z","uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  // Present but empty differs from missing: these give [] and {}, where the unset members in the
  // first step gave null.
  m.Tags = Tags{};
  m.Properties = Props{};
  EXPECT_NE(Encoded(m).find(R"("tags":[],"props":{},)"), std::string::npos);
}

TEST(EncodeMessage, ValueForms) {
  struct Case {
    const char* name;
    MessageValue value;
    // Exact text of "val" alone. The float cases pin both sides of each switch of notation: 1e20
    // is written out in full but 1e21 gets an exponent, and 1e-6 is plain but 1e-7 is not.
    // Exponents carry no padding zero, and negative zero keeps its sign.
    const char* want;
  } cases[] = {
      {"missing", std::monostate{}, "null"},
      {"html characters", std::string("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {"quotes and controls", std::string("q\"\\\n\r\t\b\f\x01\x1f/"),
       R"("q\"\\\n\r\t\b\f\u0001\u001f/")"},
      {"utf-8 kept", std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"),
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid utf-8 replaced",
       std::string("a\xff"
                   "b\xc3"),
       R"("a\ufffdb\ufffd")"},
      {"line separators", std::string("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")"},
      {"int", int64_t{-42}, "-42"},
      {"int max", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"int min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"whole float", 100.0, "100"},
      {"tenth", 0.1, "0.1"},
      {"shortest", 123.456, "123.456"},
      {"third", 1.0 / 3, "0.3333333333333333"},
      {"1e20 plain", 1e20, "100000000000000000000"},
      {"1e21 exponent", 1e21, "1e+21"},
      {"1e-6 plain", 1e-6, "0.000001"},
      {"below 1e-6", 1e-7, "1e-7"},
      {"negative small", -2.5e-10, "-2.5e-10"},
      {"tiny", 5e-324, "5e-324"},
      {"huge", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"int map sorted", std::map<std::string, int64_t>{{"b", 2}, {"a", 1}, {"B", 3}},
       R"({"B":3,"a":1,"b":2})"},
      {"str map", std::map<std::string, std::string>{{"k&", "<v>"}},
       R"({"k\u0026":"\u003cv\u003e"})"},
      {"bool map", std::map<std::string, bool>{{"y", true}, {"x", false}},
       R"({"x":false,"y":true})"},
      {"float map", std::map<std::string, double>{{"f", 1.5}, {"e", 1e-9}},
       R"({"e":1e-9,"f":1.5})"},
      {"empty map", std::map<std::string, double>{}, "{}"},
      {"int array", std::vector<int64_t>{3, -1, 2}, "[3,-1,2]"},
      {"str array", std::vector<std::string>{"b", "a>"}, R"(["b","a\u003e"])"},
      {"bool array", std::vector<bool>{true, false}, "[true,false]"},
      {"float array", std::vector<double>{0.5, 2, 1e22}, "[0.5,2,1e+22]"},
      {"empty array", std::vector<std::string>{}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same type name "any" goes with all the values, so the JSON form must come from the
    // alternative the variant holds, not from ValueType.
    std::string text = Encoded(Fixed("any", c.value));
    // The neighbouring keys fence the value in on both sides. Without ,"tags": behind it, the
    // wanted 100 would also be found at the start of 100000000000000000000.
    std::string want = std::string(",\"val\":") + c.want + ",\"tags\":";
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

// JSON has no number for NaN or infinity. One such element inside an array or a map fails the
// whole message, just as a lone value does.
TEST(EncodeMessage, FloatsWithoutJsonFormFail) {
  for (const MessageValue& v :
       {MessageValue(std::numeric_limits<double>::quiet_NaN()),
        MessageValue(std::numeric_limits<double>::infinity()),
        MessageValue(std::vector<double>{1, -std::numeric_limits<double>::infinity()}),
        MessageValue(std::map<std::string, double>{{"n", std::nan("")}})}) {
    base::Result<std::string> r = EncodeMessage(Fixed("float", v));
    // Fatal on purpose: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("no JSON form"), std::string::npos);
  }
}

TEST(FormatCreationTime, FractionAndZone) {
  struct Case {
    // Counted from the base second and may be negative: -1 must give 04:50:01.999999999, so the
    // seconds are rounded down, not towards zero. 100 gives .0000001, where leading zeros stay and
    // trailing ones go.
    int64_t nanos;
    // Seconds east of UTC, added to the printed time as well as shown in the suffix. For example,
    // -16200 is -04:30 and turns 04:50:02 into 00:20:02.
    int64_t offset;
    const char* want;
  } cases[] = {
      {0, 0, "2026-12-15T04:50:02Z"},
      {500000000, 0, "2026-12-15T04:50:02.5Z"},
      {123456789, 3600, "2026-12-15T05:50:02.123456789+01:00"},
      {100, -16200, "2026-12-15T00:20:02.0000001-04:30"},
      {120000000, 19800, "2026-12-15T10:20:02.12+05:30"},
      {-1, 0, "2026-12-15T04:50:01.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatCreationTime(At(c.nanos, c.offset)), c.want);
  }
}

TEST(NewMessage, FillsVersionTimeAndFreshIds) {
  testing_support::FakeClock clock;
  // Only the clock is replaced here; the ids come from whatever random source a default Env
  // supplies.
  base::Env env;
  env.clock = &clock;
  OrimMessage first = NewMessage("cmd.site.sync", "skyrell", "string", std::string("full"),
                                 std::nullopt, std::nullopt, nullptr, env);
  EXPECT_EQ(first.Type, "cmd.site.sync");
  EXPECT_EQ(first.Service, "skyrell");
  EXPECT_EQ(first.ValueType, "string");
  EXPECT_EQ(std::get<std::string>(first.Value), "full");
  EXPECT_EQ(first.Version, "1");
  EXPECT_EQ(first.CorrelationID, "");
  EXPECT_FALSE(first.Tags.has_value());
  EXPECT_FALSE(first.Properties.has_value());
  EXPECT_FALSE(first.ValueObj.has_value());
  ASSERT_TRUE(first.CreationTime.has_value());
  // The clock is read again after the message was built, so this equality needs a fake clock that
  // does not advance by itself.
  EXPECT_EQ(first.CreationTime->time, clock.Now());
  // The expected offset is worked out from the host's own zone at that same instant, so the test
  // passes in any zone and on either side of a daylight saving change.
  std::time_t secs = system_clock::to_time_t(clock.Now());
  std::tm local{};
  localtime_r(&secs, &local);
  EXPECT_EQ(first.CreationTime->utc_offset, seconds(local.tm_gmtoff));

  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits. Letters must be lower case.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> uids;
  for (int i = 0; i < 50; ++i) {
    OrimMessage answer = NewMessage("evt.x", "s", "int_array", std::vector<int64_t>{1},
                                    Props{{"p", "v"}}, Tags{"t"}, &first, env);
    EXPECT_TRUE(std::regex_match(answer.UID, v4)) << answer.UID;
    EXPECT_EQ(answer.CorrelationID, first.UID);
    EXPECT_EQ(answer.Version, "1");
    EXPECT_EQ(answer.Tags, Tags{"t"});
    uids.insert(answer.UID);
  }
  // The message answered joins the set as well, so 50 answers plus this one make 51 different ids.
  // A single repeat would leave the set smaller.
  uids.insert(first.UID);
  EXPECT_EQ(uids.size(), 51u);
}

TEST(NewMessage, DrawsItsIdFromTheRunsRandomSource) {
  testing_support::FakeClock clock;
  // Builds a new random source per call, so equal word lists start from the same state. The source
  // is a local that env only points to; the id is taken out as a string before both go away.
  auto uid_from = [&clock](std::vector<uint64_t> values) {
    testing_support::FixedRandom random(std::move(values));
    base::Env env;
    env.clock = &clock;
    env.random = &random;
    std::string uid = NewMessage("cmd.site.sync", "skyrell", "string", std::string("full"),
                                 std::nullopt, std::nullopt, nullptr, env)
                          .UID;
    // Shows that the id really used the injected source; without a draw, the equality below could
    // not be put down to it.
    EXPECT_GT(random.drawn(), 0u);
    return uid;
  };
  const std::string uid = uid_from({0x0123456789abcdefull, 0xfedcba9876543210ull});
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The version and variant digits must hold for fixed input words too, not just for lucky random
  // ones.
  EXPECT_TRUE(std::regex_match(uid, v4)) << uid;
  EXPECT_EQ(uid_from({0x0123456789abcdefull, 0xfedcba9876543210ull}), uid);
  // Guards against an id that ignores the words drawn, which would pass the equality above.
  EXPECT_NE(uid_from({1, 2}), uid);
}

TEST(NewMessageFromBytes, ReadsEveryValueType) {
  struct Case {
    const char* name;
    // Holds only the members that matter to the case; the loop adds "type" and "serv", whose
    // absence would be recorded as an error.
    std::string payload;
    MessageValue want;
  } cases[] = {
      {"string", R"({"val_t":"string","val":"a\"b\u003c"})", std::string("a\"b<")},
      {"int", R"({"val_t":"int","val":-5})", int64_t{-5}},
      {"int max", R"({"val_t":"int","val":9223372036854775807})",
       std::numeric_limits<int64_t>::max()},
      {"bool", R"({"val_t":"bool","val":true})", true},
      {"float", R"({"val_t":"float","val":0.1})", 0.1},
      {"float from integer", R"({"val_t":"float","val":7})", 7.0},
      {"float exponent", R"({"val_t":"float","val":1E-7})", 1e-7},
      {"int map", R"({"val_t":"int_map","val":{"b":2,"a":-1}})",
       std::map<std::string, int64_t>{{"a", -1}, {"b", 2}}},
      {"str map takes any value as text",
       R"({"val_t":"str_map","val":{"s":"x\ny","n":5.50,"o":{"k":"v\u0021"},"z":null}})",
       std::map<std::string, std::string>{
           {"s", "x\ny"}, {"n", "5.50"}, {"o", "{\"k\":\"v!\"}"}, {"z", "null"}}},
      {"bool map", R"({"val_t":"bool_map","val":{"t":true,"f":false}})",
       std::map<std::string, bool>{{"t", true}, {"f", false}}},
      {"float map", R"({"val_t":"float_map","val":{"x":2.5,"y":3}})",
       std::map<std::string, double>{{"x", 2.5}, {"y", 3}}},
      {"int array keeps bad elements as 0", R"({"val_t":"int_array","val":[1,"2",3.5,4]})",
       std::vector<int64_t>{1, 0, 0, 4}},
      {"str array", R"({"val_t":"str_array","val":["a","b",7]})",
       std::vector<std::string>{"a", "b", "7"}},
      {"str array without val", R"({"val_t":"str_array"})", std::vector<std::string>{}},
      {"bool array: only true is true", R"({"val_t":"bool_array","val":[true,1,"true",false]})",
       std::vector<bool>{true, false, false, false}},
      {"float array", R"({"val_t":"float_array","val":[0.5,-2,"x"]})",
       std::vector<double>{0.5, -2, 0}},
      {"array that is no array", R"({"val_t":"float_array","val":{"a":1}})", std::vector<double>{}},
      {"map that is no map", R"({"val_t":"int_map","val":[1]})", std::map<std::string, int64_t>{}},
      {"unknown value type", R"({"val_t":"blob","val":1})", std::monostate{}},
      {"object", R"({"val_t":"object","val":{"a":[1,2]}})", std::monostate{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Splices the case into a full object by dropping its opening brace: {"val_t":"int","val":-5}
    // becomes {"type":"t","serv":"s","val_t":"int","val":-5}.
    std::string payload = R"({"type":"t","serv":"s",)" + c.payload.substr(1);
    ReadMessage r = NewMessageFromBytes(payload);
    // Holds for the odd cases too: bad list elements, a list or map of the wrong JSON kind and an
    // unknown value type are all read without an error.
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    // Comparing variants also compares which alternative is held, so an empty int map does not
    // pass for a missing value or for an empty float map.
    EXPECT_EQ(r.msg.Value, c.want);
  }
}

TEST(NewMessageFromBytes, MinimalIntMessage) {
  ReadMessage r = NewMessageFromBytes(R"({"type":"cmd.x","serv":"s","val_t":"int","val":5})");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.msg.Type, "cmd.x");
  EXPECT_EQ(r.msg.Service, "s");
  EXPECT_EQ(r.msg.ValueType, "int");
  EXPECT_EQ(r.msg.Value, MessageValue(int64_t{5}));
  EXPECT_EQ(r.msg.UID, "");
  EXPECT_EQ(r.msg.CorrelationID, "");
  // Properties is set, though empty, even when the payload has no "props", while Tags stays unset.
  // Encoding such a message again would therefore write "props":{} but "tags":null.
  ASSERT_TRUE(r.msg.Properties.has_value());
  EXPECT_TRUE(r.msg.Properties->empty());
  EXPECT_FALSE(r.msg.Tags.has_value());
  EXPECT_EQ(r.msg.Version, "");
  EXPECT_FALSE(r.msg.CreationTime.has_value());
  EXPECT_FALSE(r.msg.ValueObj.has_value());
}

TEST(NewMessageFromBytes, ObjectKeepsRawText) {
  struct Case {
    const char* val;
    // The text between the value's first and last character, inner spaces included. A string loses
    // its quotes but keeps its escapes, so "x\ny" gives four characters: x, a backslash, n and y.
    const char* want;
  } cases[] = {
      {R"({ "a" : [1, 2] })", R"({ "a" : [1, 2] })"},
      {R"("x\ny")", R"(x\ny)"},  // A string's characters, escapes unresolved.
      {"12.50", "12.50"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.val);
    ReadMessage r = NewMessageFromBytes(
        std::string(R"({"type":"t","serv":"s","val_t":"object","val":)") + c.val + "}");
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_TRUE(r.msg.ValueObj.has_value());
    EXPECT_EQ(*r.msg.ValueObj, c.want);
    // The raw text lives in ValueObj alone; code that looks only at Value sees an object as a
    // missing value.
    EXPECT_EQ(r.msg.Value, MessageValue(std::monostate{}));
  }
}

TEST(NewMessageFromBytes, PropsAndIds) {
  ReadMessage r =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"none","uid":"u-1","corid":"c-2",)"
                          R"("props":{"p":"x","n":5,"e":"a\u00e9"},"tags":["ignored"],"ver":"1",)"
                          R"("ctime":"2026-12-15T04:50:02Z"})");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.msg.UID, "u-1");
  EXPECT_EQ(r.msg.CorrelationID, "c-2");
  // Props that are not strings are kept as their source text, so 5 becomes "5". The extra
  // parentheses stop the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(r.msg.Properties, (Props{{"p", "x"}, {"n", "5"}, {"e", "a\xc3\xa9"}}));
  // The payload does carry "tags", "ver" and "ctime"; these three checks show that they are passed
  // over even when well formed.
  EXPECT_FALSE(r.msg.Tags.has_value());
  EXPECT_EQ(r.msg.Version, "");
  EXPECT_FALSE(r.msg.CreationTime.has_value());
}

TEST(NewMessageFromBytes, RecordedFailures) {
  struct Case {
    const char* name;
    const char* payload;
    // Compared as the complete message, so rewording an error in the reader means changing it here
    // too. Failures inside "val" maps name the value type and the member, those in "props" only
    // the member.
    const char* want_error;  // Empty: no error.
  } cases[] = {
      {"type missing", R"({"serv":"s","val_t":"none"})", R"(reading "type": key not found)"},
      {"serv not a string", R"({"type":"t","serv":3,"val_t":"none"})",
       R"(reading "serv": not a string)"},
      {"not an object", R"([1,2])", "reading payload: not a JSON object"},
      {"garbage", "hello", "reading payload: not a JSON object"},
      {"string val missing", R"({"type":"t","serv":"s","val_t":"string"})",
       R"(reading "val": key not found)"},
      {"int val is a float", R"({"type":"t","serv":"s","val_t":"int","val":1.5})",
       R"(reading "val": not a 64-bit integer)"},
      {"int val overflows", R"({"type":"t","serv":"s","val_t":"int","val":9223372036854775808})",
       R"(reading "val": not a 64-bit integer)"},
      {"string val is a number", R"({"type":"t","serv":"s","val_t":"string","val":5})",
       R"(reading "val": not a string)"},
      {"bool val is a string", R"({"type":"t","serv":"s","val_t":"bool","val":"true"})",
       R"(reading "val": not true or false)"},
      {"float val is null", R"({"type":"t","serv":"s","val_t":"float","val":null})",
       R"(reading "val": not a number)"},
      {"object val missing", R"({"type":"t","serv":"s","val_t":"object"})",
       R"(reading "val": key not found)"},
      {"map member", R"({"type":"t","serv":"s","val_t":"int_map","val":{"a":1,"b":"x","c":2}})",
       R"(reading "val" (int_map) member "b": not a 64-bit integer)"},
      {"props escape", R"({"type":"t","serv":"s","val_t":"none","props":{"p":"a\qb","q":"ok"}})",
       R"(reading "props" member "p": malformed string)"},
      {"uid and corid never count", R"({"type":"t","serv":"s","val_t":"none","uid":1,"corid":[]})",
       ""},
      {"bad list elements never count",
       R"({"type":"t","serv":"s","val_t":"int_array","val":["x"]})", ""},
      {"map val missing counts nothing", R"({"type":"t","serv":"s","val_t":"str_map"})", ""},
      // The first failure stays although everything after it reads well.
      {"type failure survives later successes",
       R"({"type":1,"serv":"s","val_t":"int_map","val":{"a":1},"props":{"p":"x"}})",
       R"(reading "type": not a string)"},
      {"value failure survives props",
       R"({"type":"t","serv":"s","val_t":"int","val":"1","props":{"p":"x"}})",
       R"(reading "val": not a 64-bit integer)"},
      {"map failure survives later members",
       R"({"type":"t","serv":"s","val_t":"bool_map","val":{"a":1,"b":true}})",
       R"(reading "val" (bool_map) member "a": not true or false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadMessage r = NewMessageFromBytes(c.payload);
    // An empty text marks the cases that must read without an error, such as a "uid" that is a
    // number or a map type whose "val" is missing.
    if (*c.want_error == '\0') {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    } else {
      ASSERT_FALSE(r.error.ok());
      EXPECT_EQ(r.error.message(), c.want_error);
    }
  }
}

TEST(NewMessageFromBytes, FailedMembersTakeZeroValuesAndTheRestIsRead) {
  ReadMessage r = NewMessageFromBytes(
      R"({"type":"t","serv":7,"val_t":"float_map","val":{"a":"x","b":2.5},"props":{"p":"a\qb","q":"ok"},"uid":"u"})");
  // "serv", member "a" and member "p" all fail in this payload, yet the members between and behind
  // them are still read, down to "uid" at the end.
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.msg.Type, "t");
  EXPECT_EQ(r.msg.Service, "");
  EXPECT_EQ(r.msg.UID, "u");
  // A map member that fails stays in the map with the zero value of its type, so a consumer that
  // ignores the error cannot tell it from a real 0.
  EXPECT_EQ(r.msg.Value, MessageValue(std::map<std::string, double>{{"a", 0}, {"b", 2.5}}));
  EXPECT_EQ(r.msg.Properties, (Props{{"p", ""}, {"q", "ok"}}));

  // A payload broken half-way keeps the members in front of the damage.
  ReadMessage cut =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"int","val":3,"props":{"p":)");
  EXPECT_EQ(cut.msg.Type, "t");
  EXPECT_EQ(cut.msg.Value, MessageValue(int64_t{3}));
}

TEST(NewMessageFromBytes, ReadsBackWhatEncodeWrote) {
  MessageValue values[] = {
      std::string("<&> \"q\" \xe2\x80\xa8 \x01"),
      int64_t{-7},
      true,
      0.1 + 0.2,
      std::map<std::string, int64_t>{{"a", 1}},
      std::map<std::string, std::string>{{"k", "v&"}},
      std::map<std::string, bool>{{"x", true}},
      std::map<std::string, double>{{"pi", 3.141592653589793}, {"tiny", 4.9e-324}},
      std::vector<int64_t>{std::numeric_limits<int64_t>::min()},
      std::vector<std::string>{"a", ""},
      std::vector<bool>{false, true},
      std::vector<double>{1e21, 1e-7, 2.2250738585072014e-308, 123456789.123456789},
  };
  // Runs parallel to the values above, index by index: a value added there needs its type name at
  // the same place here, or it would be read as another type.
  const char* types[] = {"string",    "int",       "bool",       "float",
                         "int_map",   "str_map",   "bool_map",   "float_map",
                         "int_array", "str_array", "bool_array", "float_array"};
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(types[i]);
    OrimMessage m = Fixed(types[i], values[i]);
    m.Properties = Props{{"p<", "v>"}};
    m.CorrelationID = "c";
    ReadMessage r = NewMessageFromBytes(Encoded(m));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    // Exact equality, for floats as well: 0.1 + 0.2 has to come back as 0.30000000000000004, which
    // fails if the encoder writes fewer digits than the value needs.
    EXPECT_EQ(r.msg.Value, values[i]);
    // Version and CreationTime are left out of the comparison because the reader does not fill
    // them, although the encoder writes both.
    EXPECT_EQ(r.msg.Type, m.Type);
    EXPECT_EQ(r.msg.UID, m.UID);
    EXPECT_EQ(r.msg.CorrelationID, "c");
    EXPECT_EQ(r.msg.Properties, m.Properties);
  }
}

}  // namespace
}  // namespace messaging
