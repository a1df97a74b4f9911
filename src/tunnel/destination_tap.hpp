// DestinationTap: reads where one of the partner's streams goes from the
// SOCKS5 request at its start, as its bytes pass to the host's proxy,
// without holding or changing them; counts the stream and its bytes under
// that destination, and ends the stream when the host has blocked it.
//
// Bytes that are not a SOCKS5 request, or a request that is malformed or
// cut short, count under "unknown" and pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "tunnel/destination_table.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/socks5_first_bytes.hpp"

namespace veloway::tunnel {

class DestinationTap final : public StreamTap {
 public:
  // `stream` is the partner's side of the stream, closed if its destination
  // is blocked later. The table must outlive the tap.
  DestinationTap(DestinationTable& table, std::weak_ptr<Conn> stream) : table_(table), stream_(std::move(stream)) {}
  // A stream that ended before its destination was known counts as
  // "unknown".
  ~DestinationTap() override;
  DestinationTap(const DestinationTap&) = delete;
  DestinationTap& operator=(const DestinationTap&) = delete;

  bool look(std::span<const std::uint8_t> bytes) override;
  void passed(std::size_t n) override;

 private:
  bool decide(std::string_view destination);

  DestinationTable& table_;
  std::weak_ptr<Conn> stream_;
  Socks5FirstBytes reader_;
  bool decided_ = false;
  std::shared_ptr<DestinationTable::Entry> entry_;
  uint64_t early_ = 0;  // bytes passed before the destination was known
};

}  // namespace veloway::tunnel
