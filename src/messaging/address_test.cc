/*
 * Checks the address record in both directions: writing topics, parsing them, the round trip
 * between the two, and cutting off a prefix. Most checks are tables whose loops name the running
 * case with SCOPED_TRACE, so a failure shows which row broke. The expected texts fix the wire
 * form, including the forms for empty values, wildcards and unknown types.
 */
#include "messaging/address.h"

#include <gtest/gtest.h>

namespace messaging {
namespace {

// The rows fill Address by position: prefix, payload type, message type, resource type, name and
// address, then service name and address. All eight are strings, so reordering the struct's
// members would still compile but shift the values of every row.
TEST(Address, SerializeForms) {
  struct Case {
    const char* name;
    Address addr;
    std::string want;
  } cases[] = {
      {"app",
       {"", "j1", "cmd", "app", "skyrell", "1", "", ""},
       "pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1"},
      {"ad form ignores service",
       {"", "j1", "evt", "ad", "zw", "2", "meter", "7"},
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:2"},
      {"dev has seven levels, resource address first",
       {"", "j1", "evt", "dev", "node", "5", "meter", "1"},
       "pt:j1/mt:evt/rt:dev/rn:node/ad:5/sv:meter/ad:1"},
      {"empty values keep their keys",
       {"", "j1", "", "app", "", "", "", ""},
       "pt:j1/mt:/rt:app/rn:/ad:"},
      {"wildcards stand alone",
       {"", "j1", "cmd", "app", "+", "1", "", ""},
       "pt:j1/mt:cmd/rt:app/+/ad:1"},
      {"hash wildcard", {"", "j1", "#", "dev", "x", "+", "#", "+"}, "pt:j1/#/rt:dev/rn:x/+/#/+"},
      {"wildcard inside a value is plain",
       {"", "j1", "cmd", "app", "a+", "#1", "", ""},
       "pt:j1/mt:cmd/rt:app/rn:a+/ad:#1"},
      {"global prefix",
       {"home/site", "j1", "cmd", "app", "s", "1", "", ""},
       "home/site/pt:j1/mt:cmd/rt:app/rn:s/ad:1"},
      {"unknown type", {"", "j1", "cmd", "svc", "s", "1", "", ""}, ""},
      {"empty type", {}, ""},
      {"unknown type with prefix", {"home", "j1", "cmd", "", "s", "1", "", ""}, "home/"},
      {"type is case-sensitive", {"", "j1", "cmd", "App", "s", "1", "", ""}, ""},
  };
  // The reference is not const because Serialize may write PayloadType, as it does in the "empty
  // type" row.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.addr.Serialize(), c.want);
  }
}

TEST(Address, SerializeFillsPayloadTypeInTheCallersRecord) {
  Address addr;
  addr.MsgType = "cmd";
  addr.ResourceType = "app";
  addr.ResourceName = "s";
  addr.ResourceAddress = "1";
  EXPECT_EQ(addr.Serialize(), "pt:j1/mt:cmd/rt:app/rn:s/ad:1");
  EXPECT_EQ(addr.PayloadType, "j1");

  Address unknown;  // Even the empty form records the default.
  EXPECT_EQ(unknown.Serialize(), "");
  EXPECT_EQ(unknown.PayloadType, "j1");
}

TEST(Address, PrepComp) {
  Address addr;
  EXPECT_EQ(addr.prepComp("rn", "node"), "rn:node");
  EXPECT_EQ(addr.prepComp("rn", ""), "rn:");
  EXPECT_EQ(addr.prepComp("rn", "+"), "+");
  EXPECT_EQ(addr.prepComp("rn", "#"), "#");
  // A wildcard counts only as the whole value, so two plus signs are ordinary text and keep their
  // key.
  EXPECT_EQ(addr.prepComp("rn", "++"), "rn:++");
}

// The rows show that levels may come in varying order and that a repeated key keeps its last
// value: rn:b/pt:j2/rn:c ends with "c". A key with nothing after the colon still splits in two, so
// "mt:/rn:" parses.
TEST(Address, ParseValidTopics) {
  struct Case {
    const char* topic;
    Address want;
  } cases[] = {
      {"pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1", {"", "j1", "cmd", "app", "skyrell", "1", "", ""}},
      {"pt:j1/mt:cmd/rt:dev/rn:node/ad:1/sv:meter/ad:3",
       {"", "j1", "cmd", "dev", "node", "1", "meter", "3"}},
      // "ad" before any "sv" is the resource address, however late it comes.
      {"pt:j1/mt:cmd/rt:dev/rn:node/ad:1/ad:3/sv:meter",
       {"", "j1", "cmd", "dev", "node", "3", "meter", ""}},
      {"home/pt:j1/mt:cmd", {"home", "j1", "cmd", "", "", "", "", ""}},
      {"pt:j1/xx:yy", {"", "j1", "", "", "", "", "", ""}},
      {"rn:b/pt:j2/rn:c", {"", "j2", "", "", "c", "", "", ""}},
      {"mt:/rn:", {}},
      {"", {}},
      {"/pt:j1", {"", "j1", "", "", "", "", "", ""}},  // An empty first level is an empty prefix.
      {"home", {"home", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    base::Result<Address> got = NewAddressFromString(c.topic);
    // The value may be read only on success, so this has to stop the test before the member checks
    // below.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->GlobalPrefix, c.want.GlobalPrefix);
    EXPECT_EQ(got->PayloadType, c.want.PayloadType);
    EXPECT_EQ(got->MsgType, c.want.MsgType);
    EXPECT_EQ(got->ResourceType, c.want.ResourceType);
    EXPECT_EQ(got->ResourceName, c.want.ResourceName);
    EXPECT_EQ(got->ResourceAddress, c.want.ResourceAddress);
    EXPECT_EQ(got->ServiceName, c.want.ServiceName);
    EXPECT_EQ(got->ServiceAddress, c.want.ServiceAddress);
  }
}

// Each topic has a level that does not split into exactly two pieces: a second prefix level, an
// empty level at the end or in the middle, a level with two colons, or a key alone. "a:b:c" fails
// even as the first level, since the prefix exception covers one piece, not three.
TEST(Address, ParseRejectsMalformedLevels) {
  for (const char* topic :
       {"home/site/pt:j1", "pt:j1/", "pt:j1//mt:cmd", "pt:j1/ad:1:2", "pt:j1/mt", "a:b:c"}) {
    SCOPED_TRACE(topic);
    base::Result<Address> got = NewAddressFromString(topic);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Incorrectly formatted address");
  }
}

TEST(Address, SerializeThenParseRoundTrips) {
  // The "dev" form is the one that writes the service members, so it exercises both "ad" levels.
  // The prefix is a single level because the parser accepts no longer one.
  Address dev{"home", "j1", "evt", "dev", "node", "5", "meter", "1"};
  base::Result<Address> back = NewAddressFromString(dev.Serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->GlobalPrefix, "home");
  EXPECT_EQ(back->ResourceAddress, "5");
  EXPECT_EQ(back->ServiceName, "meter");
  EXPECT_EQ(back->ServiceAddress, "1");
}

// The slash at the cut belongs to neither part: the prefix is "home/site", without a trailing
// slash. With two matching levels the first one decides, and a topic without a match gives two
// empty texts, not the whole topic as prefix.
TEST(Address, DetachGlobalPrefix) {
  struct Case {
    const char* topic;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"home/site/pt:j1/mt:cmd", "home/site", "pt:j1/mt:cmd"},
      {"pt:j1/mt:cmd", "", "pt:j1/mt:cmd"},
      {"home/site", "", ""},
      {"", "", ""},
      {"home/xpt:j1/mt:cmd", "home", "xpt:j1/mt:cmd"},  // "pt:" anywhere in the level.
      {"a/pt:j1/pt:j2", "a", "pt:j1/pt:j2"},
      {"/pt:j1", "", "pt:j1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    DetachedTopic got = DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(got.prefix, c.prefix);
    EXPECT_EQ(got.rest, c.rest);
  }
}

}  // namespace
}  // namespace messaging
