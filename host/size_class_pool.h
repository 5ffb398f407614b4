// SizeClassPool: small blocks carved from large chunks of the system's memory, one free list per
// size class, the chunks given back to the system when the pool ends.
//
// A block of up to SizeClassPool::kLargestClass bytes takes the smallest class that holds it:
// classes step by 8 bytes up to 512 and by a quarter of the power of two above (640, 768, 896,
// 1024, 1280 ...). A released block goes on its class's free list and is the next one handed out
// for that class; fresh blocks are cut from the newest chunk in turn. Chunks grow from 64 KiB to
// 4 MiB as the pool fills, so a small run stays small; the chunks of 2 MiB and more ask the
// kernel for huge pages, so a pool of many megabytes costs few page faults. Once the pool has
// reached such chunks it maps the next one ahead and has a thread of its own fill in its pages
// (the kernel's zeroing of fresh memory, the largest cost of a big pool) while blocks are still
// cut from the current one; the thread is joined before the pool maps again or ends. The pool never
// touches the bytes of a block it hands out, except for the free-list link in the first eight
// bytes of a released one. Allocation fails (nullptr) only when the system has no memory left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace qor::kit {

// Under the address sanitizer every block comes from malloc, so that it sees each one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSizeClassPoolInUse = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSizeClassPoolInUse = false;
#else
inline constexpr bool kSizeClassPoolInUse = true;
#endif
#else
inline constexpr bool kSizeClassPoolInUse = true;
#endif

class SizeClassPool {
 public:
  static constexpr size_t kLargestClass = 16 * 1024;

  SizeClassPool() = default;
  ~SizeClassPool();
  SizeClassPool(const SizeClassPool&) = delete;
  SizeClassPool& operator=(const SizeClassPool&) = delete;

  // The class of a size from 1 to kLargestClass, and the bytes a block of that class holds.
  static int class_of(size_t size);
  static size_t class_size(int size_class);

  // A block of class_size(size_class) bytes, 8-byte aligned; nullptr without memory.
  void* take(int size_class) {
    FreeBlock* block = free_[size_class];
    if (block != nullptr) {
      free_[size_class] = block->next;
      return block;
    }
    return cut(class_size(size_class));
  }

  // Gives a block of that class back to its free list.
  void give(void* block, int size_class) {
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_[size_class];
    free_[size_class] = freed;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr int kClassCount = 64 + 4 * 5;  // to 512 by 8, then 4 a doubling to 16 KiB

  void* cut(size_t bytes);
  bool new_chunk(size_t at_least);
  // The next chunk of `size` bytes, mapped now and filled in by prefaulter_.
  void map_ahead(size_t size);
  void drop_spare();

  FreeBlock* free_[kClassCount] = {};
  char* next_ = nullptr;  // the uncut rest of the newest chunk
  char* end_ = nullptr;
  void* chunks_ = nullptr;  // the newest chunk; each chunk's first word links the one before
  size_t next_chunk_size_ = 0;
  void* spare_ = nullptr;  // the chunk mapped ahead, not yet linked
  size_t spare_size_ = 0;
  std::thread prefaulter_;
};

}  // namespace qor::kit
