#include "base/copy_buffer.hpp"

#include <sys/mman.h>

#include <new>
#include <vector>

namespace veloway {

namespace {

// Large buffers kept for reuse on this thread (2 MiB): enough for a few
// busy streams to take and give back blocks without system calls.
constexpr std::size_t kKeepFree = 8;

// Blocks are mapped pages of their own rather than heap memory, which the
// allocator would keep resident after a burst. Sanitizer builds use the heap
// so that overruns of a block are still caught.
#if defined(__SANITIZE_ADDRESS__)
std::uint8_t* newBlock() { return new std::uint8_t[kPoolBlockSize]; }
void freeBlock(std::uint8_t* p) { delete[] p; }
#else
std::uint8_t* newBlock() {
  void* p = mmap(nullptr, kPoolBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}
void freeBlock(std::uint8_t* p) { munmap(p, kPoolBlockSize); }
#endif

struct FreeList {
  std::vector<std::uint8_t*> free;
  ~FreeList() {
    for (auto* p : free) freeBlock(p);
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
  return newBlock();
}

void givePoolBlock(std::uint8_t* p) {
  if (p == nullptr) return;
  auto& list = freeList().free;
  if (list.size() < kKeepFree) {
    list.push_back(p);
  } else {
    freeBlock(p);
  }
}

}  // namespace veloway
