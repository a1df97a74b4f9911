#include "tunnel/destination_table.hpp"

#include <algorithm>

namespace veloway::tunnel {

namespace {

// What the heap gives for a request of n bytes: with its header, in whole
// 16-byte units (as glibc's allocator does).
constexpr std::size_t heapBlock(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

}  // namespace

std::size_t DestinationTable::entryBytes(const Entry& e) {
  // The entry with its shared_ptr control block (one allocation), the name
  // when it does not fit the string itself, the list of open streams, the
  // list node and the index node.
  std::size_t n = heapBlock(sizeof(Entry) + 2 * sizeof(long)) + heapBlock(2 * sizeof(void*) + sizeof(std::shared_ptr<Entry>)) +
                  heapBlock(2 * sizeof(void*) + sizeof(std::string_view) + sizeof(Order::iterator));
  if (e.name_.capacity() > 15) n += heapBlock(e.name_.capacity() + 1);
  if (e.open_.capacity() > 0) n += heapBlock(e.open_.capacity() * sizeof(std::weak_ptr<Conn>));
  return n;
}

std::shared_ptr<DestinationTable::Entry> DestinationTable::open(std::string_view destination,
                                                                std::weak_ptr<Conn> stream,
                                                                std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Entry> e;
  if (auto it = index_.find(destination); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    e = order_.front();
  } else {
    e = std::make_shared<Entry>();
    e->name_ = std::string(destination);
    e->name_.shrink_to_fit();
    order_.push_front(e);
    index_.emplace(order_.front()->name_, order_.begin());
    held_ += entryBytes(*e);
  }
  ++e->connections_;
  e->lastSeen_ = now;
  if (!e->blocked_) {
    held_ -= entryBytes(*e);
    std::erase_if(e->open_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    e->open_.push_back(std::move(stream));
    held_ += entryBytes(*e);
  }
  shrinkLocked();
  return e->blocked_ ? nullptr : e;
}

// Drops the entries seen longest ago until the table is within its bounds;
// blocked ones stay for the session (there are at most kMaxBlocked), and the
// newest entry always stays.
void DestinationTable::shrinkLocked() {
  auto it = order_.end();
  // The estimate misses some of the allocator's rounding (measured: up to 3%),
  // so the entries keep 16 KiB below the bound.
  constexpr std::size_t kMargin = 16 * 1024;
  while ((order_.size() > kMaxEntries ||
          held_ > kMaxBytes - kMargin - sizeof(*this) - heapBlock(index_.bucket_count() * sizeof(void*))) &&
         it != std::next(order_.begin())) {
    --it;
    if ((*it)->blocked_) continue;
    held_ -= entryBytes(**it);
    index_.erase((*it)->name_);
    it = order_.erase(it);
  }
}

Status DestinationTable::block(std::string_view destination) {
  std::vector<std::weak_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(destination);
    if (it == index_.end()) return fail(errUnknownDestination);
    Entry& e = **it->second;
    if (!e.blocked_) {
      if (blocked_ >= kMaxBlocked) return fail(errTooManyBlocked);
      e.blocked_ = true;
      ++blocked_;
    }
    held_ -= entryBytes(e);
    toClose.swap(e.open_);
    held_ += entryBytes(e);
  }
  // Closing runs on each stream's own loop; never under the table's lock.
  for (auto& w : toClose) {
    if (auto c = w.lock()) c->close();
  }
  return {};
}

std::vector<DestinationRecord> DestinationTable::records() const {
  std::lock_guard lock(mu_);
  std::vector<DestinationRecord> out;
  out.reserve(order_.size());
  // The list is in the order of each destination's latest stream already.
  for (const auto& e : order_) {
    out.push_back({e->name_, e->connections_, e->bytes_.load(std::memory_order_relaxed), e->lastSeen_, e->blocked_});
  }
  return out;
}

std::size_t DestinationTable::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t DestinationTable::approxBytesLocked() const {
  return sizeof(*this) + held_ + heapBlock(index_.bucket_count() * sizeof(void*));
}

std::size_t DestinationTable::approxBytes() const {
  std::lock_guard lock(mu_);
  return approxBytesLocked();
}

}  // namespace veloway::tunnel
