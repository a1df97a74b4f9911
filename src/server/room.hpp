// One room of the relay: its public record (what create, join, status and
// approve answer with) and the private state the hub keeps beside it. Every
// field is guarded by the hub's mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "server/closable.hpp"

namespace veloway::server {

using RoomState = std::string;
inline const RoomState StateWaiting = "WAITING";
inline const RoomState StatePendingApproval = "PENDING_APPROVAL";
inline const RoomState StateActive = "ACTIVE";
inline const std::string RoleRequester = "REQUESTER";
inline const std::string RoleOperator = "OPERATOR";

// A queue that refuses instead of growing past its capacity.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  bool tryPush(T v) {
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    return true;
  }
  std::optional<T> pop() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t size() const { return q_.size(); }

 private:
  size_t cap_;
  std::deque<T> q_;
};

// One hint channel: encoded events waiting to be written, and the socket to
// wake when one is queued (none in tests that only look at the queue).
struct hintConn {
  BoundedQueue<std::string> sendCh{16};
  LinkPtr link;
};

// The room record as answered; never stored with the last four filled.
struct RoomView {
  std::string ID;
  std::string RoomKey;
  RoomState State;
  std::string ExitIP;
  Time CreatedAt;
  Time ExpiresAt;
  bool ProviderOnline = false;
  bool OperatorJoined = false;
  std::string Token;
  std::string Role;

  // Keys in protocol order; times in local time with offset.
  Json toJson() const;
};

struct Room : RoomView {
  std::string requesterToken;
  std::string operatorToken;
  std::string joinID;
  std::string createID;
  std::map<std::string, Time> seen;  // role -> last contact
  std::map<std::string, std::shared_ptr<hintConn>> hints;
  BoundedQueue<std::string> provider{64};  // stream ids to announce
  LinkPtr providerConn;
  std::unordered_set<ClosablePtr> conns;  // every open stream socket, both halves
  // Partner halves that passed the socket limit and are being upgraded:
  // they count toward the limit as if they were in `conns` already.
  size_t connecting = 0;

  // "REQUESTER", "OPERATOR" or "" for the token, compared in constant time.
  std::string auth(std::string_view token) const;
  // Offers {"event","roomKey"} to every hint channel without waiting; a full
  // queue drops it for that channel.
  void hint(std::string_view event);
};

}  // namespace veloway::server
