// Counting memory handles: blocks are 8-byte aligned and filled as asked, counted per handle,
// and a block given to the wrong handle (of the same host or of another), or given twice, is a
// misrelease that leaves the block alone. The size classes of the pool behind them hold every
// size, and blocks of a class are used again once given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qor/host.h"
#include "size_class_pool.h"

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
  HostConfig config;
  config.fill_unzeroed_blocks = true;
  Host host(config);
  // Sizes on both sides of the pool's class steps and of its largest class.
  for (uint32_t size : {0u, 1u, 7u, 8u, 80u, 104u, 504u, 505u, 4096u, 16376u, 16377u, 70000u}) {
    for (uint32_t flags : {ALLOC_ZEROED, ALLOC_FILLED}) {
      auto* block = static_cast<unsigned char*>(allocate(host.heap(), size, flags));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
      unsigned char fill = flags == ALLOC_ZEROED ? 0x00 : 0xA5;
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], fill) << size << " " << i;
      std::memset(block, 0x5A, size);  // the next block of this class must be filled anew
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

TEST(CountingMemory, ASecondReleaseOfAPooledBlockIsAMisrelease) {
  if (!kSizeClassPoolInUse) GTEST_SKIP() << "every block comes from malloc in this build";
  Host host;
  void* kept = allocate(host.heap(), 80, ALLOC_ZEROED);
  void* block = allocate(host.heap(), 80, ALLOC_ZEROED);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(release(host.heap(), block), 0);
  EXPECT_EQ(release(host.heap(), block), 0);
  EXPECT_EQ(host.heap().misreleases, 1);
  EXPECT_EQ(host.heap().live_blocks, 1);
  EXPECT_EQ(release(host.heap(), kept), 0);
  EXPECT_EQ(host.heap().live_blocks, 0);
}

TEST(CountingMemory, ManyBlocksLiveAtOnceAcrossChunks) {
  // About 11 MiB of 104-byte blocks: the pool's chunks grow past the first ones; every block
  // keeps its own bytes, and all of them are counted back.
  Host host;
  constexpr int kBlocks = 100000;
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    auto* block = static_cast<unsigned char*>(allocate(host.heap(), 96, ALLOC_FILLED));
    ASSERT_NE(block, nullptr);
    std::memset(block, i & 0xFF, 96);
    blocks.push_back(block);
  }
  EXPECT_EQ(host.heap().live_bytes, int64_t{96} * kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(blocks[i][0], i & 0xFF);
    ASSERT_EQ(blocks[i][95], i & 0xFF);
    EXPECT_EQ(release(host.heap(), blocks[i]), 0);
  }
  EXPECT_EQ(host.heap().live_blocks, 0);
  EXPECT_EQ(host.misreleases(), 0);
}

TEST(SizeClassPool, EverySizeHasTheSmallestClassThatHoldsIt) {
  int previous_class = 0;
  for (size_t size = 1; size <= SizeClassPool::kLargestClass; ++size) {
    int size_class = SizeClassPool::class_of(size);
    ASSERT_GE(SizeClassPool::class_size(size_class), size) << size;
    ASSERT_EQ(SizeClassPool::class_size(size_class) % 8, 0u) << size;
    if (size_class > 0) {
      ASSERT_LT(SizeClassPool::class_size(size_class - 1), size) << size;
    }
    ASSERT_TRUE(size_class == previous_class || size_class == previous_class + 1) << size;
    previous_class = size_class;
  }
  EXPECT_EQ(SizeClassPool::class_size(SizeClassPool::class_of(SizeClassPool::kLargestClass)),
            SizeClassPool::kLargestClass);
}

TEST(SizeClassPool, AGivenBlockIsTakenAgainFirst) {
  SizeClassPool pool;
  int size_class = SizeClassPool::class_of(104);
  void* first = pool.take(size_class);
  void* second = pool.take(size_class);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<char*>(second) - static_cast<char*>(first), 104);
  pool.give(first, size_class);
  EXPECT_EQ(pool.take(size_class), first);
  // A block larger than the first chunk still fits a chunk of its own.
  EXPECT_NE(pool.take(SizeClassPool::class_of(SizeClassPool::kLargestClass)), nullptr);
}

}  // namespace
