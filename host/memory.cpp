// Counting memory handles: malloc-backed blocks with a small header that records the size and
// the handle the block came from. Every handle counts its live blocks and bytes; the host's
// allocation clock can fail the Nth allocation; a block released through another handle, or
// twice, is counted as a misrelease and left alone.
#include <cstdlib>
#include <cstring>

#include "qor/host.h"

namespace qor::kit {

namespace {

constexpr uint32_t kLiveMagic = 0x51A110C8u;
constexpr uint32_t kDeadMagic = 0xDEADB10Cu;

struct alignas(16) BlockHeader {
  CountingMemory* owner;
  uint32_t size;
  uint32_t magic;
};

void* counting_allocate(MemHandle* handle, uint32_t size, uint32_t flags) {
  auto* memory = reinterpret_cast<CountingMemory*>(handle);
  AllocationClock* clock = memory->clock;
  clock->allocations += 1;
  if (clock->fail_at != 0 && clock->allocations == clock->fail_at) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->owner = memory;
  header->size = size;
  header->magic = kLiveMagic;
  void* block = header + 1;
  if (flags == ALLOC_ZEROED) {
    std::memset(block, 0, size);
  } else {
    std::memset(block, 0xA5, size);  // a caller that relies on zeroes must ask for them
  }
  memory->live_blocks += 1;
  memory->live_bytes += size;
  memory->total_blocks += 1;
  return block;
}

int32_t counting_release(MemHandle* handle, void* block, int32_t, int32_t) {
  auto* memory = reinterpret_cast<CountingMemory*>(handle);
  if (block == nullptr) return 0;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic || header->owner != memory) {
    memory->misreleases += 1;
    return 0;
  }
  header->magic = kDeadMagic;
  memory->live_blocks -= 1;
  memory->live_bytes -= header->size;
  std::free(header);
  return 0;
}

}  // namespace

CountingMemory::CountingMemory(const char* label_text, AllocationClock* shared_clock)
    : handle{&counting_allocate, &counting_release}, label(label_text), clock(shared_clock) {}

}  // namespace qor::kit
