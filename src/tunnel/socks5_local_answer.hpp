// The partner's answers to a local application's SOCKS5 opening. A browser
// greets its proxy, waits for the method reply, then sends its CONNECT:
// through the tunnel each of those waits would be a round trip to the
// host's proxy. The partner answers a greeting that offers "no
// authentication" itself, and, when asked to, a CONNECT too, and sends the
// host everything it read in one write. The host's proxy gets the same
// bytes as before; its own answers to them are taken off the return path
// (Socks5ReplyFilter).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/conn.hpp"
#include "tunnel/socks5_reply_filter.hpp"

namespace veloway::tunnel {

struct LocalOpening {
  // The local application's first bytes, unchanged, for the host: a
  // greeting with what followed it, or whatever else the application sent.
  std::string ahead;
  // Which of the proxy's answers the application already has; none when
  // the first bytes were not a greeting the partner could answer.
  std::optional<Socks5Answered> answered;
};

// Reads the local connection's first bytes and answers what it may. With
// optimisticConnect a CONNECT is answered with success before the host's
// proxy tried it; a proxy that then fails ends the connection (the filter
// refuses its answer). Empty when the local connection ended first.
boost::asio::awaitable<std::optional<LocalOpening>> answerLocally(std::shared_ptr<Conn> local,
                                                                  bool optimisticConnect);

// Where the opening's bytes that cross the stream are counted, as a Pipe
// counts the rest: the opening sent, and the proxy's answers the filter
// takes off. Either may be null.
struct OpeningCounts {
  std::atomic<std::uint64_t>* sent = nullptr;
  std::atomic<std::uint64_t>* answers = nullptr;
};

// answerLocally, then the opening on to the stream in one write. Returns
// what to copy the local connection with: the stream itself, or the stream
// behind a filter for the answers already given. Null when either ended.
boost::asio::awaitable<std::shared_ptr<Conn>> openThroughStream(std::shared_ptr<Conn> local,
                                                                std::shared_ptr<Conn> stream, bool optimisticConnect,
                                                                OpeningCounts counts = {});

}  // namespace veloway::tunnel
