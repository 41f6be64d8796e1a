/*
 * Converts a QuorithMsg to JSON text and back. Encoding appends the members in a fixed order to
 * one string. Decoding parses the whole text into a tree, then walks it with nested readObject
 * calls whose callbacks pick members by key, and the first value of the wrong kind ends the walk
 * with an error. AnyJson carries values of free form as ready JSON text, which the encoder pastes
 * in unchanged.
 */
#include "quorith/quorith_msg.h"

#include <boost/json.hpp>
#include <limits>

#include "base/json_writer.h"

namespace quorith {
namespace {

namespace json = boost::json;

// Appends `text` as a JSON string. The service reads the texts as they are; a
// multi-megabyte "db" goes through in one copy (base64 needs no escapes).
void appendString(std::string& out, std::string_view text) {
  base::AppendJsonString(out, text, base::JsonEscape::kMinimal);
}

// Appends `,"key":` (or without the comma for the first member of an object).
void appendKey(std::string& out, bool& first, std::string_view key) {
  // `first` belongs to a single object. A nested object needs a flag of its own, or its first
  // member would start with a comma.
  if (!first) out += ',';
  first = false;
  appendString(out, key);
  out += ':';
}

// Compares without regard to ASCII case by folding `key` alone, so `name` must be given in lower
// case: "requestId" matches "requestid", but a `name` of "requestId" would match nothing.
bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// `key` is quoted as the message spelled it, for example: cannot read "requestId" as a 32-bit
// whole number.
base::Error mismatch(std::string_view key, std::string_view want) {
  return base::Error::New("cannot read \"" + std::string(key) + "\" as " + std::string(want));
}

// A null value leaves every member as it is, like an absent key.
base::Error readText(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return mismatch(key, "text");
  const json::string& s = v.get_string();
  // Copied out, because the parsed tree is gone once decoding returns.
  out.assign(s.data(), s.size());
  return {};
}

base::Error readBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return mismatch(key, "true/false");
  out = v.get_bool();
  return {};
}

// Takes whole numbers within the range of int32_t. 2147483648 is one too large, and 5.0 is parsed
// as a floating-point value; both end in the mismatch, and `out` stays as it was.
base::Error readInt32(const json::value& v, std::string_view key, int32_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    // The range is checked before the cast, which would otherwise quietly change a larger number.
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(n);
      return {};
    }
  } else if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<int32_t>::max()) {
    out = static_cast<int32_t>(v.get_uint64());
    return {};
  }
  return mismatch(key, "a 32-bit whole number");
}

// Accepts a value of any kind and so reports no error. Unlike in the typed readers, null resets
// the member.
void readAny(const json::value& v, AnyJson& out) {
  if (v.is_null()) {
    out = AnyJson();
    return;
  }
  // AnyJson holds text and not a tree, so the value is written out and passed through Parse.
  // Should that fail, `out` keeps its old value.
  base::Result<AnyJson> any = AnyJson::Parse(base::SerializeJson(v, base::JsonEscape::kMinimal));
  if (any) out = std::move(*any);
}

// Calls `member(key, value)` for each key of an object; null leaves the record
// alone and anything else than an object does not fit.
template <typename F>
base::Error readObject(const json::value& v, std::string_view key, F member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(key, "an object");
  // Keys that differ only in case, such as "cmd" and "CMD", are separate members here and both
  // reach the callback, so the later one overwrites the earlier.
  for (const json::key_value_pair& kv : v.get_object()) {
    base::Error e = member(std::string_view(kv.key().data(), kv.key().size()), kv.value());
    // Members read before the error stay written in the record, so a caller must drop the record
    // when this fails.
    if (!e.ok()) return e;
  }
  return {};
}

base::Error readQuorith(const json::value& v, std::string_view key, Quorith& q) {
  return readObject(v, key, [&q](std::string_view k, const json::value& m) -> base::Error {
    if (keyIs(k, "compression")) return readText(m, k, q.Compression);
    if (keyIs(k, "db")) return readText(m, k, q.DB);
    // An unknown key counts as success, so a message with additional members can still be read.
    return {};
  });
}

base::Error readData(const json::value& v, std::string_view key, Data& d) {
  return readObject(v, key, [&d](std::string_view k, const json::value& m) -> base::Error {
    if (keyIs(k, "cmd")) return readText(m, k, d.Cmd);
    if (keyIs(k, "param")) {
      return readObject(m, k, [&d](std::string_view pk, const json::value& pm) -> base::Error {
        if (keyIs(pk, "quorith")) return readQuorith(pm, pk, d.Param.Quorith);
        return {};
      });
    }
    if (keyIs(k, "component")) {
      readAny(m, d.Component);
      return {};
    }
    if (keyIs(k, "requestid")) return readInt32(m, k, d.RequestID);
    if (keyIs(k, "success")) return readBool(m, k, d.Success);
    // The key is "errors" although the field is called Error; the encoder uses the same spelling.
    if (keyIs(k, "errors")) {
      readAny(m, d.Error);
      return {};
    }
    return {};
  });
}

}  // namespace

// The stored text is the encoded form, quotes included: config is kept as "config" with its
// quotes, and an empty text as a pair of quotes, which is not the same as null.
AnyJson AnyJson::String(std::string_view text) {
  AnyJson any;
  appendString(any.json_, text);
  return any;
}

base::Result<AnyJson> AnyJson::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail("invalid JSON value: " + ec.message());
  AnyJson any;
  // null leaves json_ untouched, so the result equals a default AnyJson. Other values are written
  // anew from the tree, so the stored spelling is the serializer's and not the caller's.
  if (!v.is_null()) any.json_ = base::SerializeJson(v, base::JsonEscape::kMinimal);
  return any;
}

// Empty texts, null values, a zero id and a false success are left out, and DecodeQuorithMsg then
// leaves those fields at their defaults. "ver", "type", "src", "dst" and "param" with its
// "quorith" object are written even when empty.
std::string EncodeQuorithMsg(const QuorithMsg& msg) {
  const Data& d = msg.Msg.Data;
  const Quorith& q = d.Param.Quorith;
  std::string out;
  // Sized for the large parts up front, so that a database of many megabytes is not copied again
  // as the string grows. The 256 is room for the rest; too low an estimate costs just a
  // reallocation.
  out.reserve(256 + q.DB.size() + q.Compression.size() + d.Component.json().size() +
              d.Error.json().size());
  bool first = true;
  out += '{';
  appendKey(out, first, "ver");
  appendString(out, msg.Ver);
  appendKey(out, first, "msg");
  {
    bool first_msg = true;
    out += '{';
    appendKey(out, first_msg, "type");
    appendString(out, msg.Msg.Type);
    appendKey(out, first_msg, "src");
    appendString(out, msg.Msg.Src);
    appendKey(out, first_msg, "dst");
    appendString(out, msg.Msg.Dst);
    appendKey(out, first_msg, "data");
    bool first_data = true;
    out += '{';
    if (!d.Cmd.empty()) {
      appendKey(out, first_data, "cmd");
      appendString(out, d.Cmd);
    }
    appendKey(out, first_data, "param");
    out += "{\"quorith\":{";
    bool first_q = true;
    if (!q.Compression.empty()) {
      appendKey(out, first_q, "compression");
      appendString(out, q.Compression);
    }
    if (!q.DB.empty()) {
      appendKey(out, first_q, "db");
      appendString(out, q.DB);
    }
    // Closes "quorith" and "param"; the members that follow belong to "data" again and continue
    // with first_data.
    out += "}}";
    if (!d.Component.IsNull()) {
      appendKey(out, first_data, "component");
      // Pasted without quoting, since AnyJson already holds valid JSON.
      out += d.Component.json();
    }
    if (d.RequestID != 0) {
      appendKey(out, first_data, "requestId");
      out += std::to_string(d.RequestID);
    }
    if (d.Success) {
      appendKey(out, first_data, "success");
      out += "true";
    }
    if (!d.Error.IsNull()) {
      appendKey(out, first_data, "errors");
      out += d.Error.json();
    }
    // Closes "data" and "msg"; the outermost object is closed after the block.
    out += "}}";
  }
  out += '}';
  return out;
}

base::Result<QuorithMsg> DecodeQuorithMsg(std::string_view text,
                                          const std::function<void()>& text_done) {
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  // Called as soon as parsing is over, whether it succeeded or not. The tree has its own copies
  // and `text` is not read after this point, so the callback may release the buffer behind it.
  if (text_done) text_done();
  if (ec) return base::Fail("invalid JSON message: " + ec.message());
  // Needed before readObject, which would take a root of null as success and yield an empty
  // message.
  if (!root.is_object()) return base::Fail("JSON message is not an object");
  QuorithMsg msg;
  base::Error e = readObject(root, "", [&msg](std::string_view k, const json::value& m) {
    if (keyIs(k, "ver")) return readText(m, k, msg.Ver);
    if (keyIs(k, "msg")) {
      return readObject(m, k, [&msg](std::string_view mk, const json::value& mm) -> base::Error {
        if (keyIs(mk, "type")) return readText(mm, mk, msg.Msg.Type);
        if (keyIs(mk, "src")) return readText(mm, mk, msg.Msg.Src);
        if (keyIs(mk, "dst")) return readText(mm, mk, msg.Msg.Dst);
        if (keyIs(mk, "data")) return readData(mm, mk, msg.Msg.Data);
        return {};
      });
    }
    // Spelled out because this lambda declares no return type, and one cannot be deduced from
    // empty braces.
    return base::Error();
  });
  // The partly filled msg is dropped here, so a caller gets a whole message or an error.
  if (!e.ok()) return std::unexpected(e);
  return msg;
}

}  // namespace quorith
