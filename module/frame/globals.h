// Module globals and the small frame routines every layer uses: the GCB anchor stored by
// mcn_main, the memory glue (vmalloc_handler, vmalcp_handler, vmfree_handler), shortcuts to the
// three memory handles, the read-only constants and vzsetl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host_abi.h"
#include "frame/status.h"

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace qor {

extern Gcb* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;

extern const char _B_ten[10];      // ten blanks
extern const char _Z_twenty[20];   // twenty zero bytes

void* vmalloc_handler(MemHandle* handle, uint32_t size, uint32_t flags);
void* vmalcp_handler(MemHandle* handle, uint32_t size, uint32_t flags);
int32_t vmfree_handler(MemHandle* handle, void* block, int32_t a, int32_t b);

int32_t vzsetl(const char* text, int32_t length, char c);

// The three memory handles (heap, pool, task pool) and the release path of the heap.
MemHandle* heap_handle();
MemHandle* pool_handle();
MemHandle* task_pool_handle();
MemHandle* heap_release_handle();  // yymheap

void* heap_alloc(uint32_t size, uint32_t flags = ALLOC_ZEROED);
void heap_free(void* block);  // null is ignored
void* pool_alloc(uint32_t size, uint32_t flags = ALLOC_ZEROED);
void pool_free(void* block);
void* task_alloc(uint32_t size, uint32_t flags = ALLOC_ZEROED);
void task_free(void* block);

// The host context of the current task (for xpmrlog, yprrlog and the file services).
void* current_host_context();
FileRefContext* current_file_ref_context();

// Copies and fills without the C library's names (the compiler turns these into memcpy/memset).
inline void copy_bytes(void* dst, const void* src, size_t n) { __builtin_memcpy(dst, src, n); }
inline void fill_bytes(void* dst, int value, size_t n) { __builtin_memset(dst, value, n); }
// Overwrites n bytes with zeroes in a way the compiler cannot leave out as a dead store: the
// memory of a secret, before it goes back.
inline void wipe_bytes(void* bytes, size_t n) {
  if (bytes == nullptr || n == 0) return;
  __builtin_memset(bytes, 0, n);
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
}
void move_bytes(void* dst, const void* src, size_t n);  // overlapping copy
bool same_bytes(const void* a, const void* b, size_t n);

// Owns one block of host memory and gives it back on every path.
class HostBlock {
 public:
  enum class From { heap, pool, task };
  HostBlock() = default;
  HostBlock(From from, uint32_t size, uint32_t flags = ALLOC_ZEROED) { allocate(from, size, flags); }
  // Gives back the block held, if any, and takes a new one; false without memory.
  bool allocate(From from, uint32_t size, uint32_t flags = ALLOC_ZEROED) {
    reset();
    from_ = from;
    block_ = from == From::heap ? heap_alloc(size, flags)
             : from == From::pool ? pool_alloc(size, flags)
                                  : task_alloc(size, flags);
    return block_ != nullptr;
  }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  ~HostBlock() { reset(); }
  void reset() {
    if (block_ == nullptr) return;
    if (from_ == From::heap) heap_free(block_);
    else if (from_ == From::pool) pool_free(block_);
    else task_free(block_);
    block_ = nullptr;
  }
  void* release() {
    void* b = block_;
    block_ = nullptr;
    return b;
  }
  char* chars() const { return static_cast<char*>(block_); }
  void* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  From from_ = From::heap;
  void* block_ = nullptr;
};

}  // namespace qor
