// SizeClassPool: the size classes, and the chunks the blocks are cut from (anonymous mappings,
// unmapped when the pool ends). See size_class_pool.h.
#include "size_class_pool.h"

#include <sys/mman.h>

#include <exception>

namespace qor::kit {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;
constexpr size_t kPopulated = 1024 * 1024;  // mapped with its pages: one call, not a fault each
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kFineLimit = 512;  // classes step by 8 bytes up to here

// The start of every chunk: the chunk before it and this chunk's size.
struct ChunkHeader {
  void* previous;
  size_t size;
};
static_assert(sizeof(ChunkHeader) % 8 == 0, "blocks after the chunk header stay 8-byte aligned");

// Fills in the pages of a fresh mapping in one call where the kernel can; otherwise they come
// with their first touch.
void fill_pages(void* chunk, size_t size) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(chunk, size, MADV_POPULATE_WRITE);
#else
  (void)chunk;
  (void)size;
#endif
}

int highest_bit(size_t value) { return 63 - __builtin_clzll(static_cast<unsigned long long>(value)); }

// A fresh anonymous mapping of `size` bytes; huge pages asked for when it can hold them. With
// `populate` its pages are filled in before it is returned. Null without memory.
void* map_chunk(size_t size, bool populate) {
  const bool huge = size >= kHugePage;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (populate && !huge) flags |= MAP_POPULATE;
  void* chunk = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (chunk == MAP_FAILED) return nullptr;
  if (huge) {
    // Asked before the first touch, so that the pages come as huge pages where the kernel has
    // them; then filled in one call (not a fault a page) where the kernel can do that.
    ::madvise(chunk, size, MADV_HUGEPAGE);
    if (populate) fill_pages(chunk, size);
  }
  return chunk;
}

}  // namespace

SizeClassPool::~SizeClassPool() {
  drop_spare();
  for (void* chunk = chunks_; chunk != nullptr;) {
    auto* header = static_cast<ChunkHeader*>(chunk);
    void* previous = header->previous;
    ::munmap(chunk, header->size);
    chunk = previous;
  }
}

int SizeClassPool::class_of(size_t size) {
  if (size <= kFineLimit) return size == 0 ? 0 : static_cast<int>((size - 1) / 8);
  size_t last = size - 1;
  int bit = highest_bit(last);  // 9 for 513 to 1024
  return 64 + (bit - 9) * 4 + static_cast<int>((last >> (bit - 2)) & 3);
}

size_t SizeClassPool::class_size(int size_class) {
  if (size_class < 64) return static_cast<size_t>(size_class + 1) * 8;
  int k = size_class - 64;
  int bit = 9 + k / 4;
  return (size_t{1} << bit) + static_cast<size_t>(k % 4 + 1) * (size_t{1} << (bit - 2));
}

static_assert(kFineLimit / 8 == 64, "64 fine classes");

void* SizeClassPool::cut(size_t bytes) {
  if (static_cast<size_t>(end_ - next_) < bytes && !new_chunk(bytes)) return nullptr;
  void* block = next_;
  next_ += bytes;
  return block;
}

bool SizeClassPool::new_chunk(size_t at_least) {
  size_t size = next_chunk_size_ == 0 ? kFirstChunk : next_chunk_size_;
  while (size < at_least + sizeof(ChunkHeader)) size *= 2;
  void* chunk = nullptr;
  if (spare_ != nullptr && spare_size_ == size) {
    // Its pages may still be being filled in: the kernel takes the touches of both threads.
    chunk = spare_;
    spare_ = nullptr;
  } else {
    drop_spare();
    chunk = map_chunk(size, size >= kPopulated);
    if (chunk == nullptr) return false;
  }
  auto* header = static_cast<ChunkHeader*>(chunk);
  header->previous = chunks_;
  header->size = size;
  chunks_ = chunk;
  next_ = static_cast<char*>(chunk) + sizeof(ChunkHeader);
  end_ = static_cast<char*>(chunk) + size;
  next_chunk_size_ = size * 2 < kLargestChunk ? size * 2 : kLargestChunk;
  if (size >= kHugePage) map_ahead(next_chunk_size_);
  return true;
}

void SizeClassPool::map_ahead(size_t size) {
  if (prefaulter_.joinable()) prefaulter_.join();
  spare_ = map_chunk(size, false);
  if (spare_ == nullptr) return;
  spare_size_ = size;
  try {
    prefaulter_ = std::thread(fill_pages, spare_, size);
  } catch (const std::exception&) {
    // No thread to be had: the pages are filled in as blocks are cut from them.
  }
}

void SizeClassPool::drop_spare() {
  if (prefaulter_.joinable()) prefaulter_.join();
  if (spare_ != nullptr) ::munmap(spare_, spare_size_);
  spare_ = nullptr;
  spare_size_ = 0;
}

}  // namespace qor::kit
