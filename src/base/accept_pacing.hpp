// What an accept loop does when the process runs out of descriptors, shared
// by the relay and the development server: accepting again at once would
// fail the same way as fast as the loop can turn, so the loop cuts the
// connections that have waited longest for a request and pauses.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

namespace veloway::accept_pacing {

// Connections cut per round.
inline constexpr std::size_t kCutPerRound = 16;
// The pause after cutting some: their sockets close on their own executors.
inline constexpr auto kAfterCut = std::chrono::milliseconds(10);
// The pause when there was none to cut, doubling up to its maximum.
inline constexpr auto kBackoffMin = std::chrono::milliseconds(50);
inline constexpr auto kBackoffMax = std::chrono::milliseconds(1000);

inline bool outOfDescriptors(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == error::no_buffer_space || ec == error::no_memory;
}

}  // namespace veloway::accept_pacing
