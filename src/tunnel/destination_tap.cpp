/*
 * Tallies a stream's bytes, both directions, in early_ until look can name the destination; decide
 * then opens the table entry and moves the tally there.
 */
#include "tunnel/destination_tap.hpp"

namespace veloway::tunnel {

DestinationTap::~DestinationTap() {
  // A stream that passed no bytes is not counted at all.
  if (decided_ || early_ == 0) return;
  reader_.end();
  decide(kUnknownDestination);
}

bool DestinationTap::look(std::span<const std::uint8_t> bytes) {
  if (decided_) return true;
  reader_.feed(bytes);
  switch (reader_.outcome()) {
    case Socks5Outcome::Reading:
      return true;
    case Socks5Outcome::Destination:
      return decide(reader_.destination());
    default:
      return decide(kUnknownDestination);
  }
}

void DestinationTap::passed(std::size_t n) {
  if (entry_) {
    entry_->addBytes(n);
  } else {
    early_ += n;
  }
}

bool DestinationTap::decide(std::string_view destination) {
  decided_ = true;
  entry_ = table_.open(destination, stream_, std::chrono::system_clock::now());
  // Null means blocked; false stops the pipe before it writes this chunk.
  if (!entry_) return false;
  entry_->addBytes(early_);
  early_ = 0;
  return true;
}

}  // namespace veloway::tunnel
