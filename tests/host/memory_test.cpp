// Counting memory handles: blocks are 8-byte aligned and filled as asked, counted per handle,
// and a block given to the wrong handle (of the same host or of another) is a misrelease that
// leaves the block alive with its owner.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "qor/host.h"

namespace {

using namespace qor;
using namespace qor::kit;

void* allocate(CountingMemory& memory, uint32_t size, uint32_t flags) {
  return memory.handle.allocate(&memory.handle, size, flags);
}

int32_t release(CountingMemory& memory, void* block) {
  return memory.handle.release(&memory.handle, block, 0, 0);
}

TEST(CountingMemory, BlocksAreAlignedFilledAndCounted) {
  Host host;
  for (uint32_t size : {0u, 1u, 7u, 8u, 80u, 104u, 4096u}) {
    for (uint32_t flags : {ALLOC_ZEROED, ALLOC_FILLED}) {
      auto* block = static_cast<unsigned char*>(allocate(host.heap(), size, flags));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
      unsigned char fill = flags == ALLOC_ZEROED ? 0x00 : 0xA5;
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], fill) << size << " " << i;
      EXPECT_EQ(host.heap().live_blocks, 1);
      EXPECT_EQ(host.heap().live_bytes, size);
      EXPECT_EQ(release(host.heap(), block), 0);
      EXPECT_EQ(host.heap().live_blocks, 0);
      EXPECT_EQ(host.heap().live_bytes, 0);
    }
  }
  EXPECT_EQ(host.misreleases(), 0);
}

TEST(CountingMemory, ReleaseThroughAnotherHandleIsAMisrelease) {
  Host host;
  Host other;
  void* block = allocate(host.heap(), 80, ALLOC_FILLED);
  ASSERT_NE(block, nullptr);
  CountingMemory* strangers[] = {&host.pool(), &host.task_pool(), &other.heap()};
  for (CountingMemory* stranger : strangers) {
    EXPECT_EQ(release(*stranger, block), 0);
    EXPECT_EQ(stranger->misreleases, 1) << stranger->label;
    EXPECT_EQ(host.heap().live_blocks, 1) << stranger->label;
  }
  EXPECT_EQ(release(host.heap(), block), 0);
  EXPECT_EQ(host.heap().live_blocks, 0);
  EXPECT_EQ(host.heap().misreleases, 0);
}

}  // namespace
