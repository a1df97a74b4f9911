// CopyBuffer: the read buffer of one direction of a copy loop (relay splice,
// tunnel pipe), sized for what is about to arrive.
//
// Most streams are idle most of the time, and a buffer handed to a pending
// read stays in use for as long as the stream waits. So a loop waits with a
// small buffer of its own and takes a large one from a per-thread pool only
// while bytes are ready to be read at once; the large one goes back as soon
// as the stream has caught up. Idle streams then hold 2 KiB per direction
// instead of 32, and a busy stream still moves 32 KiB per read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veloway {

class CopyBuffer {
 public:
  static constexpr std::size_t kIdleSize = 2 * 1024;
  static constexpr std::size_t kBusySize = 32 * 1024;

  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { release(); }

  // The buffer for the next read: the large one when `ready` says bytes are
  // waiting already, else the small one (and the large one goes back).
  std::uint8_t* data(bool ready) {
    if (ready && !big_) big_ = takeBig();
    if (!ready) release();
    return big_ ? big_.get() : small_.data();
  }
  std::size_t size() const { return big_ ? kBusySize : kIdleSize; }

 private:
  struct Return {
    void operator()(std::uint8_t* p) const;
  };
  using Big = std::unique_ptr<std::uint8_t[], Return>;

  static Big takeBig();
  void release() { big_.reset(); }

  Big big_;
  std::array<std::uint8_t, kIdleSize> small_;
};

}  // namespace veloway
