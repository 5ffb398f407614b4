// Counting memory handles: blocks with an 8-byte header that records the size and the handle the
// block came from. Blocks of up to 16 KiB with their header come from the handle's size-class
// pool, larger ones from malloc (and, in a sanitizer build, every block, so that the sanitizer
// sees each one). Every handle counts its live blocks and bytes; the host's allocation clock can
// fail the Nth allocation; a block released through another handle, or twice, is counted as a
// misrelease and left alone. Blocks asked for zeroed are zeroed; the others are filled with 0xA5
// only when the handle is told to (tests, to catch a caller that relies on zeroes); a test may
// also be shown each block as it is released.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qor/host.h"
#include "size_class_pool.h"

namespace qor::kit {

namespace {

// The header's owner word: a magic in the high half, the owning handle's index in the low half.
// Handles take their indexes in turn from one counter, so two handles share an index only when
// 65,536 others were made between them. The magic sits in the high half because free() puts its
// own list word over the header: on 64-bit systems a heap address, whose high half is small.
constexpr uint32_t kLiveMagic = 0x51A10000u;
constexpr uint32_t kDeadWord = 0xDEADB10Cu;
constexpr uint32_t kIndexMask = 0xFFFFu;

// Eight bytes keep every block 8-byte aligned and cost a line of 80 characters no more than
// malloc's 112-byte size class.
struct BlockHeader {
  uint32_t size;
  uint32_t owner_word;
};
static_assert(sizeof(BlockHeader) == 8, "the block header is two 32-bit words");

uint32_t owner_word(const CountingMemory* memory) { return kLiveMagic | memory->index; }

std::atomic<uint32_t> next_index{0};

// The class of a block of `size` bytes and its header, or -1 for a block malloc gives.
int pool_class(uint32_t size) {
  size_t total = sizeof(BlockHeader) + size;
  if (!kSizeClassPoolInUse || total > SizeClassPool::kLargestClass) return -1;
  return SizeClassPool::class_of(total);
}

void* counting_allocate(MemHandle* handle, uint32_t size, uint32_t flags) {
  auto* memory = reinterpret_cast<CountingMemory*>(handle);
  AllocationClock* clock = memory->clock;
  clock->allocations += 1;
  if (clock->fail_at != 0 && clock->allocations == clock->fail_at) return nullptr;
  if (size_t{size} > SIZE_MAX - sizeof(BlockHeader)) return nullptr;  // 32-bit: no wrap-around
  int size_class = pool_class(size);
  auto* header = static_cast<BlockHeader*>(size_class >= 0
                                               ? memory->blocks->take(size_class)
                                               : std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->owner_word = owner_word(memory);
  void* block = header + 1;
  if (flags == ALLOC_ZEROED) {
    std::memset(block, 0, size);
  } else if (memory->fill_unzeroed) {
    std::memset(block, 0xA5, size);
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
  if (header->owner_word != owner_word(memory)) {
    memory->misreleases += 1;
    return 0;
  }
  if (memory->on_release != nullptr && *memory->on_release) {
    (*memory->on_release)(block, header->size);
  }
  header->owner_word = kDeadWord;
  memory->live_blocks -= 1;
  memory->live_bytes -= header->size;
  int size_class = pool_class(header->size);
  if (size_class >= 0) {
    memory->blocks->give(header, size_class);
  } else {
    std::free(header);
  }
  return 0;
}

}  // namespace

CountingMemory::CountingMemory(const char* label_text, AllocationClock* shared_clock)
    : handle{&counting_allocate, &counting_release},
      label(label_text),
      clock(shared_clock),
      index(next_index.fetch_add(1, std::memory_order_relaxed) & kIndexMask),
      blocks(std::make_unique<SizeClassPool>()) {}

CountingMemory::~CountingMemory() = default;

}  // namespace qor::kit
