#include "messaging/message.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "messaging/json_members.h"

namespace messaging {
namespace {

// ---------------------------------------------------------------- writing

// Peers embed these payloads in HTML pages and scripts, hence the web-safe form.
void writeString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, base::JsonEscape::kWebSafe);
}

// Writes the shortest text that reads back as the same double, in plain digits from 1e-6 up to but
// not including 1e21 and with an exponent outside that range. Zero is excluded from the exponent
// test, so it becomes "0" and not "0e+00". JSON has no form for NaN or the infinities, so they
// fail before anything is appended.
[[nodiscard]] base::Error writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    const char* what = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    return base::Error::New(std::string("message value has no JSON form: ") + what);
  }
  // Plain digits are used only below 1e21, which keeps the longest text well within 64 characters;
  // a wider range for the fixed format would need a larger buffer.
  char buf[64];
  double abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // Small numbers take a one-digit negative exponent: 1e-7, not 1e-07.
  size_t n = text.size();
  // For 1e-7, to_chars gives "1e-07": n is 5, the last four characters are "e-07", and the zero at
  // index 3 is erased. "1e-10" has a 1 in that place and stays, as does the positive "1e+21".
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return {};
}

void writeScalar(std::string& out, const std::string& v) { writeString(out, v); }
void writeScalar(std::string& out, int64_t v) { out += std::to_string(v); }
void writeScalar(std::string& out, bool v) { out += v ? "true" : "false"; }
[[nodiscard]] base::Error writeScalar(std::string& out, double v) { return writeFloat(out, v); }

// Gives the scalar writers one signature, so the map and list loops can check each item alike.
// Only the double writer can fail; the others return nothing and are reported as success here.
template <typename T>
[[nodiscard]] base::Error writeOne(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return writeScalar(out, v);
  } else {
    writeScalar(out, v);
    return {};
  }
}

// Picks the JSON form from the type held by the variant: null for no value, a bare scalar, an
// object for types with a key_type, and an array for the rest. On failure `out` keeps the part
// already written, so a caller must discard it.
[[nodiscard]] base::Error writeValue(std::string& out, const MessageValue& value) {
  return std::visit(
      [&out](const auto& v) -> base::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return writeOne(out, v);
        } else if constexpr (requires { typename T::key_type; }) {
          // std::map keeps its keys in byte order, which is the sorted order.
          out += '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            if (base::Error e = writeOne(out, typename T::mapped_type(item)); !e.ok()) return e;
          }
          out += '}';
          return {};
        } else {
          out += '[';
          bool first = true;
          for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            // The explicit conversion matters for std::vector<bool>, whose iteration need not
            // yield a real bool; writeOne must deduce the element type itself to reach the right
            // writer.
            if (base::Error e = writeOne(out, typename T::value_type(item)); !e.ok()) return e;
          }
          out += ']';
          return {};
        }
      },
      value);
}

// ---------------------------------------------------------------- reading
//
// Received payloads are read the way a key-path reader does (json_members.h);
// single tokens are decoded with Boost.JSON, floats through std::from_chars
// for exact rounding.

// A whole JSON token parsed on its own; nullopt when it is not valid JSON.
std::optional<boost::json::value> parseToken(std::string_view token) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // Passed on as received, not judged here.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(token, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

// kWrongKind means the value is of another JSON type than wanted or is missing; kMalformedEscape
// means a string was found but could not be decoded. The two lead to different failure texts.
enum class Fault { kNone, kWrongKind, kMalformedEscape };

// Like the other take functions, writes `out` only on success, so a failed read leaves the
// caller's value alone.
Fault takeString(std::string_view raw, std::string& out) {
  if (raw.empty() || raw.front() != '"') return Fault::kWrongKind;
  std::optional<std::string> s = decodeString(raw);
  if (!s) return Fault::kMalformedEscape;
  out = std::move(*s);
  return Fault::kNone;
}

// A value taken as text: a string's characters, any other value as the payload
// wrote it; in both, escapes inside strings are resolved.
Fault takeText(std::string_view raw, std::string& out) {
  if (!raw.empty() && raw.front() == '"') return takeString(raw, out);
  std::string text;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '"') {
      text += raw[i++];
      continue;
    }
    std::optional<size_t> end = endOfString(raw, i);
    if (!end) return Fault::kMalformedEscape;
    std::optional<std::string> s = decodeString(raw.substr(i, *end - i));
    if (!s) return Fault::kMalformedEscape;
    text += '"';
    text += *s;
    text += '"';
    i = *end;
  }
  out = std::move(text);
  return Fault::kNone;
}

Fault takeInt(std::string_view raw, int64_t& out) {
  std::optional<boost::json::value> v = parseToken(raw);
  // Boost.JSON stores 1.0 and 1e3 as doubles and 9223372036854775808 as unsigned, so none of them
  // counts as an integer here; nothing is rounded or wrapped.
  if (!v || !v->is_int64()) return Fault::kWrongKind;
  out = v->get_int64();
  return Fault::kNone;
}

Fault takeFloat(std::string_view raw, double& out) {
  std::optional<boost::json::value> v = parseToken(raw);
  // The JSON check comes first because from_chars alone would also accept texts such as "inf",
  // "nan" or "01", which are not JSON numbers.
  if (!v || !v->is_number()) return Fault::kWrongKind;
  // Boost.JSON 1.81 may round the last bit differently; from_chars is exact.
  double d = 0;
  std::from_chars_result r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  // A number beyond the range of double, such as 1e400, is refused here, as is a token that
  // from_chars does not consume to its end.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return Fault::kWrongKind;
  out = d;
  return Fault::kNone;
}

Fault takeBool(std::string_view raw, bool& out) {
  if (raw == "true" || raw == "false") {
    out = raw == "true";
    return Fault::kNone;
  }
  return Fault::kWrongKind;
}

// These overloads let the templates below choose a reader by item type. Strings go through
// takeText, so the number 5 in a "str_map" is accepted as the text "5".
Fault take(std::string_view raw, std::string& out) { return takeText(raw, out); }
Fault take(std::string_view raw, int64_t& out) { return takeInt(raw, out); }
Fault take(std::string_view raw, double& out) { return takeFloat(raw, out); }
Fault take(std::string_view raw, bool& out) { return takeBool(raw, out); }

// The pointer serves only to select the overload by type; the value behind it is never read.
const char* kindName(const std::string*) { return "a string"; }
const char* kindName(const int64_t*) { return "a 64-bit integer"; }
const char* kindName(const double*) { return "a number"; }
const char* kindName(const bool*) { return "true or false"; }

// The reader's one failure slot. The first failure stays: a message whose type,
// service, value type or value could not be read must not look sound because a
// later member happened to read well, so later outcomes never replace it.
class FailureSlot {
 public:
  void Record(std::string message) {
    if (error_.ok()) error_ = base::Error::New(std::move(message));
  }
  template <typename T>
  void Record(std::string_view where, Fault fault, const T* kind) {
    // Success is ignored, so readers can call this after each item without testing the fault
    // first.
    if (fault == Fault::kNone) return;
    Record("reading " + std::string(where) + ": " +
           (fault == Fault::kMalformedEscape ? std::string("malformed string")
                                             : "not " + std::string(kindName(kind))));
  }
  // Moves the error out, so it belongs at the very end of a read, after the last Record.
  base::Error Take() { return std::move(error_); }

 private:
  base::Error error_;
};

const std::string_view* findMember(const std::vector<Member>& members, std::string_view key) {
  for (const Member& m : members) {
    // The pointer refers into `members`, so that vector must stay alive and unchanged while the
    // result is in use.
    if (m.key == key) return &m.raw;  // The first occurrence counts.
  }
  return nullptr;
}

// Reads each member of an object as a T. An unreadable member stays in the map with T's zero value
// and is recorded, for example as: reading "val" (int_map) member "a": not a 64-bit integer. An
// absent value, or one that is no object, gives an empty map and records nothing.
template <typename T>
void readMap(const std::string_view* raw, std::string_view val_t, MessageValue& value,
             FailureSlot& slot) {
  std::map<std::string, T> map;
  std::optional<std::vector<Member>> members;
  if (raw) members = objectMembers(*raw);
  if (members) {
    for (const Member& m : *members) {
      T item{};
      Fault fault = take(m.raw, item);
      if (fault != Fault::kNone) item = T{};
      slot.Record("\"val\" (" + std::string(val_t) + ") member \"" + m.key + "\"", fault, &item);
      // With a repeated key the last one wins, unlike findMember: {"a":1,"a":2} gives 2. The move
      // has to come after Record, which takes the item's address.
      map[m.key] = std::move(item);
    }
  }
  value = std::move(map);
}

// Reads each element of an array as a T. An unreadable element becomes T's zero value and keeps
// its place, so later elements do not shift: [1,"x",3] read as integers gives 1, 0, 3.
template <typename T>
void readList(const std::string_view* raw, MessageValue& value) {
  std::vector<T> list;
  std::optional<std::vector<std::string_view>> elements;
  if (raw) elements = arrayElements(*raw);
  if (elements) {
    for (std::string_view e : *elements) {
      T item{};
      if (take(e, item) != Fault::kNone) item = T{};
      list.push_back(std::move(item));
    }
  }
  value = std::move(list);
}

// Reads a single scalar. The value ends up holding a T in each case, with zero, false or empty
// text when "val" is absent or unreadable, so the type in the variant still matches "val_t" after
// a failure.
template <typename T>
void readSimple(const std::string_view* raw, MessageValue& value, FailureSlot& slot) {
  T item{};
  if (!raw) {
    slot.Record("reading \"val\": key not found");
  } else {
    Fault fault;
    if constexpr (std::is_same_v<T, std::string>) {
      // This is stricter than the map and list readers, which turn other values into text: here
      // the number 5 is recorded as "not a string".
      fault = takeString(*raw, item);  // Only a JSON string counts here.
    } else {
      fault = take(*raw, item);
    }
    if (fault != Fault::kNone) item = T{};
    slot.Record("\"val\"", fault, &item);
  }
  value = std::move(item);
}

// Reads the string member `key` into `into`. A failure leaves `into` as it is
// and, for a member that `counts`, is recorded.
void readEnvelopeText(const std::vector<Member>& top, std::string_view key, std::string& into,
                      bool counts, FailureSlot& slot) {
  const std::string_view* raw = findMember(top, key);
  std::string text;
  // An absent member is given a fault as well, so that it cannot pass for an empty text; the
  // branch below then reports it as "key not found" instead of a wrong kind.
  Fault fault = raw ? takeString(*raw, text) : Fault::kWrongKind;
  if (fault == Fault::kNone) {
    into = std::move(text);
  } else if (counts) {
    if (!raw) {
      slot.Record("reading \"" + std::string(key) + "\": key not found");
    } else {
      slot.Record("\"" + std::string(key) + "\"", fault, &text);
    }
  }
}

// Reads "val" (`val`, null when absent) as msg.ValueType says; an unknown
// type leaves the value missing.
void readValue(const std::string_view* val, OrimMessage& msg, FailureSlot& slot) {
  // ValueType has to be filled in before this runs. If "val_t" could not be read, it is still
  // empty, no branch matches, and Value is left untouched.
  const std::string& t = msg.ValueType;
  if (t == "string") {
    readSimple<std::string>(val, msg.Value, slot);
  } else if (t == "int") {
    readSimple<int64_t>(val, msg.Value, slot);
  } else if (t == "bool") {
    readSimple<bool>(val, msg.Value, slot);
  } else if (t == "float") {
    readSimple<double>(val, msg.Value, slot);
  } else if (t == "object") {
    if (!val) {
      slot.Record("reading \"val\": key not found");
    } else if (!val->empty() && val->front() == '"') {
      // The raw text of a string runs from its opening to its closing quote, so it has at least
      // two characters and cutting one at each end cannot underflow.
      msg.ValueObj = std::string(val->substr(1, val->size() - 2));  // Escapes kept.
    } else {
      msg.ValueObj = std::string(*val);
    }
  } else if (t == "int_map") {
    readMap<int64_t>(val, t, msg.Value, slot);
  } else if (t == "str_map") {
    readMap<std::string>(val, t, msg.Value, slot);
  } else if (t == "bool_map") {
    readMap<bool>(val, t, msg.Value, slot);
  } else if (t == "float_map") {
    readMap<double>(val, t, msg.Value, slot);
  } else if (t == "int_array") {
    readList<int64_t>(val, msg.Value);
  } else if (t == "str_array") {
    readList<std::string>(val, msg.Value);
  } else if (t == "bool_array") {
    readList<bool>(val, msg.Value);
  } else if (t == "float_array") {
    readList<double>(val, msg.Value);
  }
}

// Each member of "props" (`props`, null when absent) taken as text; a
// missing "props" or one that is not an object gives an empty map.
Props readProps(const std::string_view* props, FailureSlot& slot) {
  Props out;
  std::optional<std::vector<Member>> members;
  if (props) members = objectMembers(*props);
  if (!members) return out;
  for (const Member& m : *members) {
    std::string text;
    // Numbers, booleans and nested values are accepted as their text, so {"n": 5, "on": true}
    // gives "5" and "true". A fault here means a string whose escapes do not decode.
    Fault fault = takeText(m.raw, text);
    slot.Record("\"props\" member \"" + m.key + "\"", fault, &text);
    // A member that failed keeps its key with an empty text; a repeated key takes its last value.
    out[m.key] = fault == Fault::kNone ? std::move(text) : std::string();
  }
  return out;
}

}  // namespace

namespace {

// The run's random source as the generator Boost's UUIDs draw from, so that a
// test that fixes the source knows the ids its messages carry.
struct RandomDraw {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() { return source->Next(); }
  base::Random* source;
};

std::string newUid(base::Random& random) {
  RandomDraw draw{&random};
  boost::uuids::basic_random_generator<RandomDraw> generate(draw);
  return boost::uuids::to_string(generate());
}

}  // namespace

OrimMessage NewMessage(std::string type, std::string service, std::string value_type,
                       MessageValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const OrimMessage* answered, const base::Env& env) {
  OrimMessage msg;
  msg.Type = std::move(type);
  msg.Service = std::move(service);
  msg.ValueType = std::move(value_type);
  msg.Value = std::move(value);
  msg.Properties = std::move(props);
  msg.Tags = std::move(tags);
  msg.Version = "1";
  std::chrono::system_clock::time_point now = env.clock->Now();
  msg.CreationTime = ZonedTime{now, base::LocalUtcOffset(now)};
  msg.UID = newUid(*env.random);
  if (answered != nullptr) msg.CorrelationID = answered->UID;
  return msg;
}

std::string FormatCreationTime(const ZonedTime& t) {
  return base::Rfc3339(t.time, t.utc_offset, base::Rfc3339Fraction::kNanoseconds);
}

// Writes the members in a fixed order, with text members escaped by writeString. Unset tags or
// properties become null, so both keys are present in the output either way.
base::Result<std::string> EncodeMessage(const OrimMessage& msg) {
  std::string out;
  out.reserve(256);
  out += "{\"type\":";
  writeString(out, msg.Type);
  out += ",\"serv\":";
  writeString(out, msg.Service);
  out += ",\"val_t\":";
  writeString(out, msg.ValueType);
  out += ",\"val\":";
  // One NaN or infinity anywhere in the value fails the whole message; the partial text is dropped
  // with `out`.
  if (base::Error e = writeValue(out, msg.Value); !e.ok()) return std::unexpected(e);
  out += ",\"tags\":";
  if (msg.Tags) {
    base::IgnoreError(writeValue(out, *msg.Tags));  // Texts always have a JSON form.
  } else {
    out += "null";
  }
  out += ",\"props\":";
  if (msg.Properties) {
    base::IgnoreError(writeValue(out, *msg.Properties));  // Texts always have a JSON form.
  } else {
    out += "null";
  }
  out += ",\"ver\":";
  writeString(out, msg.Version);
  out += ",\"corid\":";
  writeString(out, msg.CorrelationID);
  out += ",\"ctime\":";
  // A received message carries no creation time: write the zero time.
  writeString(out, msg.CreationTime ? FormatCreationTime(*msg.CreationTime)
                                    : std::string("0001-01-01T00:00:00Z"));
  out += ",\"uid\":";
  writeString(out, msg.UID);
  out += '}';
  return out;
}

// Returns a message in every case, next to an error that holds the first recorded failure. A
// caller has to look at the error before relying on the fields, since a zero value may stand for
// something unreadable.
ReadMessage NewMessageFromBytes(std::string_view payload) {
  ReadMessage out;
  OrimMessage& msg = out.msg;
  FailureSlot slot;
  std::optional<std::vector<Member>> top = objectMembers(payload);
  if (!top) {
    slot.Record("reading payload: not a JSON object");
    // An empty member list lets the remaining steps run as usual. They find their keys absent and
    // try to record that, but the failure recorded above stays.
    top.emplace();
  }
  readEnvelopeText(*top, "type", msg.Type, true, slot);
  readEnvelopeText(*top, "serv", msg.Service, true, slot);
  readEnvelopeText(*top, "val_t", msg.ValueType, true, slot);
  // Messages may come without an identity or correlation, so these two are read without recording
  // a failure and otherwise keep their defaults.
  readEnvelopeText(*top, "uid", msg.UID, false, slot);
  readEnvelopeText(*top, "corid", msg.CorrelationID, false, slot);
  readValue(findMember(*top, "val"), msg, slot);
  // Properties is set even when "props" is absent, so it holds an empty map after a read, never an
  // unset optional.
  msg.Properties = readProps(findMember(*top, "props"), slot);
  out.error = slot.Take();
  return out;
}

}  // namespace messaging
