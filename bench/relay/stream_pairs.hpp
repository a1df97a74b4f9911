// Spliced streams through the relay, set up the way the tunnel's two ends do
// it: the host holds the control link and opens the accept half for every
// stream the relay announces; the partner opens the connect halves.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "relay_ws.hpp"

namespace relaybench {

class StreamPairs {
 public:
  StreamPairs(tcp::endpoint relay, ActiveRoom room) : relay_(relay), room_(std::move(room)) {}

  // Opens the control link and waits until the relay shows the host online.
  asio::awaitable<veloway::Status> openControl(RoomClient& api);
  // Opens n more streams, `parallel` connect halves at a time, and waits
  // until the host has accepted every one. Each accepted host half goes to
  // onHost as well.
  asio::awaitable<veloway::Status> open(int n, int parallel,
                                        std::function<void(std::shared_ptr<Ws>)> onHost = {});
  // Cuts every socket at once (no closing handshake).
  void cutAll();

  std::vector<std::shared_ptr<Ws>>& partners() { return partners_; }
  std::vector<std::shared_ptr<Ws>>& hosts() { return hosts_; }
  // Pending control-link and accept coroutines; zero once all have ended.
  int running() const { return *running_; }

 private:
  asio::awaitable<void> readControl(std::shared_ptr<Ws> control);
  asio::awaitable<void> accept(std::string id);

  tcp::endpoint relay_;
  ActiveRoom room_;
  std::shared_ptr<Ws> control_;
  std::vector<std::shared_ptr<Ws>> partners_;
  std::vector<std::shared_ptr<Ws>> hosts_;
  std::function<void(std::shared_ptr<Ws>)> onHost_;
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
  int acceptFailures_ = 0;
};

// Ends a socket at once, whatever is pending on it.
inline void cut(Ws& ws) {
  boost::system::error_code ec;
  ws.next_layer().close(ec);
}
inline void cut(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

}  // namespace relaybench
