/*
 * Turns the body of a relay's answer into a RemoteRoom or a Health. A decoder gets one JSON object
 * from firstValue, then runs a typed reader per field, which looks its key up through member and
 * writes straight into the record; the first failure in field order becomes the result. Decoding
 * checks types, not the form of a token or room key: that is checkIssued, a separate step the
 * decoders do not call.
 */
#include "signaling/records.hpp"

#include <limits>
#include <sstream>

#include "base/json.hpp"

namespace veloway::signaling {

namespace {

const Error errEmptyAnswer = Error::define("the relay's answer is empty");
const Error errNotJSON = Error::define("the relay's answer is not valid JSON");
const Error errNotObject = Error::define("the relay's answer is not a JSON object");

Error badField(std::string_view key, std::string_view want) {
  return Error("the relay's answer has a \"" + std::string(key) + "\" that is not " + std::string(want));
}

// The first JSON value of the body, like a streaming decoder that stops
// after one value: a relay ends its answer with a line feed, and anything
// after the value is not looked at.
Result<Json> firstValue(std::string_view body) {
  // Tested ahead of the parser, which would report a blank body as invalid JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(errEmptyAnswer);
  std::istringstream in{std::string(body)};
  Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return fail(errNotJSON);
  }
  if (!j.is_object()) return fail(errNotObject);
  return j;
}

// Absent and null look the same to the readers: they get nullptr and leave their output as it was,
// so the record's default stays. The pointer points into obj and is valid only while obj lives.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(badField(key, "a text"));
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return fail(badField(key, "true or false"));
  out = v->get<bool>();
  return {};
}

Status readTime(const Json& obj, std::string_view key, Time& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(badField(key, "a time"));
  auto t = Time::parse(v->get_ref<const std::string&>());
  if (!t) return fail(badField(key, "a time"));
  out = *t;
  return {};
}

Status readInt(const Json& obj, std::string_view key, int& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number_integer()) return fail(badField(key, "a whole number"));
  // Non-negative numbers are parsed as unsigned and compared before any signed conversion:
  // 3000000000 exceeds 2147483647 and is refused, while 18446744073709551615 read as int64_t would
  // become -1 and pass the range check below.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return fail(badField(key, "a whole number"));
    out = static_cast<int>(u);
    return {};
  }
  auto i = v->get<std::int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return fail(badField(key, "a whole number"));
  }
  out = static_cast<int>(i);
  return {};
}

}  // namespace

bool isRoomKey(std::string_view text) {
  // The length test comes first, so text[4] is in range. "ABCD-2345" passes; "ABCD-2341" fails on
  // its last character.
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i != 4 && !((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool isRoomToken(std::string_view text) {
  if (text.size() != 48) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status checkIssued(const RemoteRoom& room) {
  if (!room.Token.empty() && !isRoomToken(room.Token)) return fail(badField("token", "a relay token"));
  if (!room.RoomKey.empty() && !isRoomKey(room.RoomKey)) return fail(badField("roomKey", "a room key"));
  return {};
}

Result<RemoteRoom> decodeRoom(std::string_view body) {
  auto j = firstValue(body);
  if (!j) return fail(j.error());
  RemoteRoom r;
  // The list is built before the loop starts, so every reader runs, in the order written, even
  // after one has failed; the loop then returns the earliest error and the partly filled r is
  // dropped.
  for (Status s : {readText(*j, "id", r.ID), readText(*j, "roomKey", r.RoomKey), readText(*j, "state", r.State),
                   readText(*j, "exitIp", r.ExitIP), readTime(*j, "createdAt", r.CreatedAt),
                   readTime(*j, "expiresAt", r.ExpiresAt), readBool(*j, "providerOnline", r.ProviderOnline),
                   readBool(*j, "operatorJoined", r.OperatorJoined), readText(*j, "token", r.Token),
                   readText(*j, "role", r.Role)}) {
    if (!s) return fail(s.error());
  }
  return r;
}

Result<Health> decodeHealth(std::string_view body) {
  auto j = firstValue(body);
  if (!j) return fail(j.error());
  Health h;
  for (Status s : {readText(*j, "status", h.Status), readInt(*j, "protocol", h.Protocol),
                   readBool(*j, "worker", h.Worker)}) {
    if (!s) return fail(s.error());
  }
  return h;
}

}  // namespace veloway::signaling
