/*
 * Pins the JSON form of the message record in both directions: the exact text the encoder writes,
 * and what the decoder accepts, fills in and refuses. Requests come from QuorithRequest, which
 * supplies the fixed outer members and the component; other records start empty. The encoding
 * table serves twice, since each expected text is also decoded and compared with the whole record.
 * The last test passes request ids through both functions in turn.
 */
#include "quorith/quorith_msg.h"

#include <gtest/gtest.h>

#include "quorith/exchange.h"

namespace quorith {
namespace {

TEST(QuorithMsg, EncodesKeysInOrderAndLeavesOutEmptyMembers) {
  QuorithMsg full = QuorithRequest("edit", -7, "QUJD");
  full.Msg.Data.Param.Quorith.Compression = "gzip";
  full.Msg.Data.Success = true;
  // The spaces are deliberate: the expected text holds ["a",{"b":1}], so Parse has to compact what
  // it is given.
  full.Msg.Data.Error = *AnyJson::Parse(R"([ "a", {"b": 1} ])");

  QuorithMsg bare;
  QuorithMsg escaped;
  // The length counts bytes, with the accented letter taking two, and must change with the
  // literal. The space after \x01 ends that hex escape, which would otherwise take in a following
  // hex digit.
  escaped.Ver = std::string("q\"b\\n\nt\tc\x01 \xc3\xa9<&>", 16);

  struct Case {
    const char* name;
    QuorithMsg msg;
    std::string want;
  } cases[] = {
      {"get", QuorithRequest("get", 4711, ""),
       R"({"ver":"sevenOfNine","msg":{"type":"request","src":"stowline","dst":"quorith",)"
       R"("data":{"cmd":"get","param":{"quorith":{}},"component":"config","requestId":4711}}})"},
      {"edit", QuorithRequest("edit", 99999, "AAEC/w=="),
       R"({"ver":"sevenOfNine","msg":{"type":"request","src":"stowline","dst":"quorith",)"
       R"("data":{"cmd":"edit","param":{"quorith":{"db":"AAEC/w=="}},"component":"config",)"
       R"("requestId":99999}}})"},
      {"id zero", QuorithRequest("get", 0, ""),
       R"({"ver":"sevenOfNine","msg":{"type":"request","src":"stowline","dst":"quorith",)"
       R"("data":{"cmd":"get","param":{"quorith":{}},"component":"config"}}})"},
      {"every member", full,
       R"({"ver":"sevenOfNine","msg":{"type":"request","src":"stowline","dst":"quorith",)"
       R"("data":{"cmd":"edit","param":{"quorith":{"compression":"gzip","db":"QUJD"}},)"
       R"("component":"config","requestId":-7,"success":true,"errors":["a",{"b":1}]}}})"},
      {"empty record", bare,
       R"({"ver":"","msg":{"type":"","src":"","dst":"","data":{"param":{"quorith":{}}}}})"},
      {"escapes", escaped,
       "{\"ver\":\"q\\\"b\\\\n\\nt\\tc\\u0001 \xc3\xa9<&>\",\"msg\":{\"type\":\"\",\"src\":\"\","
       "\"dst\":\"\",\"data\":{\"param\":{\"quorith\":{}}}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeQuorithMsg(c.msg), c.want);
    // Decoding the expected text rather than the encoder's output keeps the two checks
    // independent. For "id zero" the key is absent, so equality also shows that the member falls
    // back to 0.
    base::Result<QuorithMsg> back = DecodeQuorithMsg(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(QuorithMsg, ReadsKeysWithoutRegardToCase) {
  base::Result<QuorithMsg> m = DecodeQuorithMsg(
      R"({"VER":"v","Msg":{"TYPE":"response","sRc":"quorith","dst":"stowline","unknown":[1],)"
      R"("DATA":{"Cmd":"get","RequestId":12,"SUCCESS":true,"Component":{"x":[1,2]},)"
      R"("Errors":"bad","PARAM":{"Quorith":{"DB":"QUJD","Compression":"none"}}}},"extra":1})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Ver, "v");
  EXPECT_EQ(m->Msg.Type, "response");
  EXPECT_EQ(m->Msg.Src, "quorith");
  EXPECT_EQ(m->Msg.Dst, "stowline");
  EXPECT_EQ(m->Msg.Data.Cmd, "get");
  EXPECT_EQ(m->Msg.Data.RequestID, 12);
  EXPECT_TRUE(m->Msg.Data.Success);
  EXPECT_EQ(m->Msg.Data.Component.json(), R"({"x":[1,2]})");
  // The member keeps JSON text, not the string's content, so the quotes are part of the value.
  EXPECT_EQ(m->Msg.Data.Error.json(), R"("bad")");
  EXPECT_EQ(m->Msg.Data.Param.Quorith.DB, "QUJD");
  EXPECT_EQ(m->Msg.Data.Param.Quorith.Compression, "none");
}

TEST(QuorithMsg, AbsentAndNullKeysLeaveMembersEmpty) {
  for (const char* text : {R"({})", R"({"ver":null,"msg":{"data":{"requestId":null,)"
                                    R"("component":null,"errors":null,"param":null}}})"}) {
    SCOPED_TRACE(text);
    base::Result<QuorithMsg> m = DecodeQuorithMsg(text);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*m, QuorithMsg());
    EXPECT_TRUE(m->Msg.Data.Component.IsNull());
  }
}

TEST(QuorithMsg, RefusesTextsThatDoNotFit) {
  // The request id must be a JSON number, whole and within int32_t: "12" is not converted, 1.5 is
  // not rounded, and 2147483648 is one above INT32_MAX. In the last text a complete object is
  // refused for what follows it.
  const char* cases[] = {
      "not json",
      "",
      R"([1,2])",
      R"({"ver":1})",
      R"({"msg":[]})",
      R"({"msg":{"data":{"requestId":"12"}}})",
      R"({"msg":{"data":{"requestId":2147483648}}})",
      R"({"msg":{"data":{"requestId":1.5}}})",
      R"({"msg":{"data":{"success":"yes"}}})",
      R"({"msg":{"data":{"param":{"quorith":{"db":5}}}}})",
      R"({"ver":"a"} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeQuorithMsg(text).has_value());
  }
}

TEST(QuorithMsg, KeepsTheExtremesOfTheRequestId) {
  // Zero is not in this list because the encoder leaves it out; the "id zero" case above covers
  // it.
  for (int32_t id : {INT32_MIN, -1, 1, INT32_MAX}) {
    SCOPED_TRACE(id);
    QuorithMsg m = QuorithRequest("get", id, "");
    base::Result<QuorithMsg> back = DecodeQuorithMsg(EncodeQuorithMsg(m));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Msg.Data.RequestID, id);
  }
}

}  // namespace
}  // namespace quorith
