// Pipe: the two-way copy between the two halves of one stream.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class SharedBudget;

// Looks at one stream's bytes as they pass (the host's reading of where a
// stream goes).
class StreamTap {
 public:
  virtual ~StreamTap() = default;
  // Bytes a->b about to be written; false ends the stream without writing
  // them.
  virtual bool look(std::span<const std::uint8_t> bytes) = 0;
  // n bytes passed, either way.
  virtual void passed(std::size_t n) = 0;
};

// What a Pipe does besides copying; every part is optional.
struct PipeFlow {
  std::atomic<uint64_t>* countAB = nullptr;  // bytes copied a->b are added here
  std::atomic<uint64_t>* countBA = nullptr;  // and b->a here
  SharedBudget* budget = nullptr;            // both directions read only what it grants
  StreamTap* tap = nullptr;
};

// Copies a→b and b→a at once. When either direction ends (end of stream or
// any error), both connections are closed: there is no half-close, so the
// end of one direction ends the whole stream. Returns once both copies have
// stopped. Both connections, and the budget, must live on the executor Pipe
// runs on; what flow points to must outlive the call.
boost::asio::awaitable<void> Pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b, PipeFlow flow = {});

}  // namespace veloway::tunnel
