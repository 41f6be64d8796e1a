// The core service's message record: one type for requests and answers, with
// its nested records. EncodeQuorithMsg writes the keys in member order and
// leaves out the members the service expects to be absent when empty;
// DecodeQuorithMsg matches keys without regard to letter case and ignores keys
// the record lacks. Plain values; no thread rules beyond those of std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorith {

// Any JSON value, kept as its compact JSON text. The empty value stands for
// null: it is what a member holds when its key was absent or null, and it is
// left out of a sent message. Built only from valid JSON, so it is written as is.
class AnyJson {
 public:
  AnyJson() = default;
  // A JSON string holding `text`.
  static AnyJson String(std::string_view text);
  // Any JSON text; fails when it is not exactly one JSON value.
  [[nodiscard]] static base::Result<AnyJson> Parse(std::string_view json);

  bool IsNull() const { return json_.empty(); }
  // Compact JSON text; empty for null.
  const std::string& json() const { return json_; }

  friend bool operator==(const AnyJson&, const AnyJson&) = default;

 private:
  std::string json_;
};

struct Quorith {
  std::string Compression;  // "compression", left out when empty.
  std::string DB;           // "db": base64 of a database file, left out when empty.
  friend bool operator==(const Quorith&, const Quorith&) = default;
};

struct Param {
  quorith::Quorith Quorith;  // "quorith", always written (as {} when empty).
  friend bool operator==(const Param&, const Param&) = default;
};

struct Data {
  std::string Cmd;          // "cmd", left out when empty.
  quorith::Param Param;      // "param", always written.
  AnyJson Component;        // "component", left out when null.
  int32_t RequestID = 0;    // "requestId", left out when zero.
  bool Success = false;     // "success", left out when false.
  AnyJson Error;            // "errors", left out when null.
  friend bool operator==(const Data&, const Data&) = default;
};

struct Msg {
  std::string Type;  // "type"
  std::string Src;   // "src"
  std::string Dst;   // "dst"
  quorith::Data Data; // "data"
  friend bool operator==(const Msg&, const Msg&) = default;
};

struct QuorithMsg {
  std::string Ver;  // "ver"
  quorith::Msg Msg;  // "msg"
  friend bool operator==(const QuorithMsg&, const QuorithMsg&) = default;
};

// The compact JSON text of `msg`, keys in member order, no trailing newline.
std::string EncodeQuorithMsg(const QuorithMsg& msg);

// Reads one received message. Fails when the text is not JSON, is not an
// object, or a value does not fit its member (e.g. a text as "requestId").
// `text_done`, when given, is called once the text has been parsed and is no
// longer read, so that the caller can free a large message's buffer before the
// members are filled.
[[nodiscard]] base::Result<QuorithMsg> DecodeQuorithMsg(
    std::string_view json, const std::function<void()>& text_done = nullptr);

}  // namespace quorith
