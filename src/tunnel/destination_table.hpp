// DestinationTable: where the partner's streams go, as the host reads it
// from the SOCKS5 request at the start of each stream — per destination the
// connections, the bytes and when it was last seen — and the destinations
// the host has blocked for the rest of the session.
//
// Bounded whatever the partner sends: at most kMaxEntries destinations and
// kMaxBytes of memory, whichever comes first (the destination seen longest
// ago goes first; blocked ones stay, and at most kMaxBlocked can be
// blocked). A stream's bytes are added to its entry without a lock; the
// lock guards only the table and is taken once per stream, at its start,
// and by readers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "tunnel/conn.hpp"

namespace veloway::tunnel {

// The name of streams whose first bytes are not a SOCKS5 request.
inline constexpr std::string_view kUnknownDestination = "unknown";

// One destination as the host is shown it.
struct DestinationRecord {
  std::string destination;  // as the request reader wrote it: escaped where not printable
  uint64_t connections = 0;
  uint64_t bytes = 0;
  std::chrono::system_clock::time_point lastSeen;
  bool blocked = false;

  bool operator==(const DestinationRecord&) const = default;
};

inline const Error errUnknownDestination = Error::define("that destination is not in the list");
inline const Error errTooManyBlocked = Error::define("at most 100 destinations can be blocked in one session");

class DestinationTable {
 public:
  static constexpr std::size_t kMaxEntries = 500;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  static constexpr std::size_t kMaxBlocked = 100;

  // What a stream holds of its destination.
  class Entry {
   public:
    void addBytes(uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

   private:
    friend class DestinationTable;
    std::string name_;
    std::atomic<uint64_t> bytes_{0};
    uint64_t connections_ = 0;
    std::chrono::system_clock::time_point lastSeen_;
    bool blocked_ = false;
    // The open streams, to end them when the destination is blocked.
    std::vector<std::weak_ptr<Conn>> open_;
  };

  // A stream to `destination` starts: it is counted and its entry returned,
  // or null when the destination is blocked (the stream must end before
  // anything more reaches the proxy). `stream` is closed if the destination
  // is blocked later.
  std::shared_ptr<Entry> open(std::string_view destination, std::weak_ptr<Conn> stream,
                              std::chrono::system_clock::time_point now);
  // Blocks the destination named exactly as in records(), and ends its open
  // streams.
  Status block(std::string_view destination);
  // Newest first.
  std::vector<DestinationRecord> records() const;
  std::size_t size() const;
  // What the table holds in memory, entries and index together, estimated
  // from the sizes of its parts.
  std::size_t approxBytes() const;

 private:
  using Order = std::list<std::shared_ptr<Entry>>;
  // One entry's share of memory.
  static std::size_t entryBytes(const Entry& e);
  std::size_t approxBytesLocked() const;
  void shrinkLocked();

  mutable std::mutex mu_;
  Order order_;  // most recently seen first
  std::unordered_map<std::string_view, Order::iterator> index_;
  std::size_t held_ = 0;  // entryBytes of every entry
  std::size_t blocked_ = 0;
};

}  // namespace veloway::tunnel
