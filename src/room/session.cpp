/*
 * Turns sessions and their enums into wire text, and the text back into enums. One table per enum
 * serves both directions, so toString and the parse functions cannot disagree, and toJson takes
 * its role and state names from there.
 */
#include "room/session.hpp"

#include <array>
#include <utility>

namespace veloway::room {
namespace {

constexpr std::array<std::pair<Role, std::string_view>, 2> kRoles{{
    {Role::Requester, "REQUESTER"},
    {Role::Operator, "OPERATOR"},
}};

// The array size must equal the number of rows: a larger one would add blank pairs, and parsing
// empty text would then give Waiting.
constexpr std::array<std::pair<State, std::string_view>, 9> kStates{{
    {State::Waiting, "WAITING"},
    {State::Preparing, "PREPARING"},
    {State::PendingApproval, "PENDING_APPROVAL"},
    {State::Connecting, "CONNECTING"},
    {State::Active, "ACTIVE"},
    {State::Interrupted, "INTERRUPTED"},
    {State::Closing, "CLOSING"},
    {State::Closed, "CLOSED"},
    {State::Expired, "EXPIRED"},
}};

template <class E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  // Reached by a value without a row, such as a newly added enumerator; toJson would then write an
  // empty name rather than fail.
  return {};
}

template <class E, size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view text) {
  for (const auto& [v, name] : table) {
    if (name == text) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view toString(Role role) { return nameOf(kRoles, role); }
std::string_view toString(State state) { return nameOf(kStates, state); }
std::optional<Role> parseRole(std::string_view text) { return valueOf(kRoles, text); }
std::optional<State> parseState(std::string_view text) { return valueOf(kStates, text); }

Json toJson(const Session& s) {
  Json j = Json::object();
  // The statements follow the promised key order, so syncError stays ahead of id.
  putOmitEmpty(j, "syncError", s.syncError);
  j["id"] = s.id;
  j["roomKey"] = s.roomKey;
  j["role"] = std::string(toString(s.role));
  j["state"] = std::string(toString(s.state));
  j["createdAt"] = s.createdAt.rfc3339Nano();
  j["expiresAt"] = s.expiresAt.rfc3339Nano();
  j["peerOnline"] = s.peerOnline;
  putOmitEmpty(j, "exitIp", s.exitIP);
  putOmitEmpty(j, "proxyAddress", s.proxyAddress);
  return j;
}

}  // namespace veloway::room
