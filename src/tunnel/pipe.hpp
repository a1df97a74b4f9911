// Pipe: the two-way copy between the two halves of one stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

// Copies a→b and b→a at once. When either direction ends (end of stream or
// any error), both connections are closed: there is no half-close, so the
// end of one direction ends the whole stream. Returns once both copies have
// stopped. Both connections must live on the executor Pipe runs on.
boost::asio::awaitable<void> Pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

}  // namespace veloway::tunnel
