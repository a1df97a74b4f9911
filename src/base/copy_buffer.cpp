#include "base/copy_buffer.hpp"

#include <vector>

namespace veloway {

namespace {

// Large buffers kept for reuse on this thread. Bounded, so a burst of many
// busy streams does not leave its peak behind for good.
constexpr std::size_t kKeepFree = 16;

struct FreeList {
  std::vector<std::uint8_t*> free;
  ~FreeList() {
    for (auto* p : free) delete[] p;
  }
};

FreeList& freeList() {
  thread_local FreeList list;
  return list;
}

}  // namespace

std::uint8_t* takePoolBlock() {
  auto& list = freeList().free;
  if (!list.empty()) {
    std::uint8_t* p = list.back();
    list.pop_back();
    return p;
  }
  return new std::uint8_t[kPoolBlockSize];
}

void givePoolBlock(std::uint8_t* p) {
  if (p == nullptr) return;
  auto& list = freeList().free;
  if (list.size() < kKeepFree) {
    list.push_back(p);
  } else {
    delete[] p;
  }
}

}  // namespace veloway
