// CopyBuffer: the read buffer of one direction of a copy loop (relay splice,
// tunnel pipe) or of the tunnel TLS layer's carrier, sized for what is about
// to arrive.
//
// Most streams are idle most of the time, and a buffer handed to a pending
// read stays in use for as long as the stream waits. So a loop waits with a
// small buffer of its own and takes a large one from a per-thread pool only
// while bytes are ready to be read at once; the large one goes back as soon
// as the stream has caught up. Idle streams then hold 2 KiB per direction,
// and a busy stream still moves 256 KiB per read: every read is a system
// call and, for the tunnel, a relay message, so on loopback a quarter of
// the reads of 64 KiB ones measured about 7% more throughput on one stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veloway {

// Large transfer buffers of one size, reused per thread: taking one and
// giving it back costs no system call and no page faults. Blocks beyond what
// the pool keeps go back to the system at once, so a burst of many busy
// streams does not leave its peak resident in the heap afterwards.
inline constexpr std::size_t kPoolBlockSize = 260 * 1024;  // whole pages
std::uint8_t* takePoolBlock();
void givePoolBlock(std::uint8_t* p);

struct PoolBlockReturn {
  void operator()(std::uint8_t* p) const { givePoolBlock(p); }
};
using PoolBlock = std::unique_ptr<std::uint8_t[], PoolBlockReturn>;

class CopyBuffer {
 public:
  static constexpr std::size_t kIdleSize = 2 * 1024;
  static constexpr std::size_t kBusySize = 256 * 1024;
  static_assert(kBusySize <= kPoolBlockSize);

  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  // The buffer for the next read: the large one when `ready` says bytes are
  // waiting already, else the small one (and the large one goes back). On a
  // switch from small to large, get() taken before still holds what the
  // small one held.
  std::uint8_t* data(bool ready) {
    if (ready && !big_) big_.reset(takePoolBlock());
    if (!ready) big_.reset();
    return get();
  }
  // The buffer in use now.
  std::uint8_t* get() { return big_ ? big_.get() : small_.data(); }
  std::size_t size() const { return big_ ? kBusySize : kIdleSize; }

 private:
  PoolBlock big_;
  std::array<std::uint8_t, kIdleSize> small_;
};

}  // namespace veloway
