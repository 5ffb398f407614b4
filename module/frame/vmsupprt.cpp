// Memory glue: every block the module uses comes from one of the host's three memory handles
// (the GCB's heap and pool, the current task's pool) and goes back through the same handle's
// release entry; heap blocks are released through the handle yymheap returns.
#include "frame/globals.h"
#include "frame/services.h"

namespace qor {

// These wrappers reach the host's memory through function pointers held in the handle itself. The
// handle is looked up anew on each call, from v_global_gcb_anchor or yymheap, so the anchor must
// be set before the first one. The allocators return whatever the handle gives, so callers check
// for null, while the free functions ignore a null block.
void* vmalloc_handler(MemHandle* handle, uint32_t size, uint32_t flags) {
  return handle->allocate(handle, size, flags);
}

void* vmalcp_handler(MemHandle* handle, uint32_t size, uint32_t flags) {
  return handle->allocate(handle, size, flags);
}

int32_t vmfree_handler(MemHandle* handle, void* block, int32_t a, int32_t b) {
  return handle->release(handle, block, a, b);
}

MemHandle* heap_handle() { return v_global_gcb_anchor->heap; }
MemHandle* pool_handle() { return v_global_gcb_anchor->pool; }

FileRefContext* current_file_ref_context() {
  TaskRecord* task = v_global_gcb_anchor->current_task;
  return task != nullptr ? task->file_ref_context : nullptr;
}

MemHandle* task_pool_handle() {
  FileRefContext* context = current_file_ref_context();
  return context != nullptr ? context->task_pool : nullptr;
}

void* current_host_context() {
  FileRefContext* context = current_file_ref_context();
  return context != nullptr ? context->host_context : nullptr;
}

MemHandle* heap_release_handle() { return host::yymheap(); }

void* heap_alloc(uint32_t size, uint32_t flags) {
  return vmalloc_handler(heap_handle(), size, flags);
}

void heap_free(void* block) {
  if (block != nullptr) vmfree_handler(heap_release_handle(), block, 0, 4);
}

void* pool_alloc(uint32_t size, uint32_t flags) {
  return vmalloc_handler(pool_handle(), size, flags);
}

void pool_free(void* block) {
  if (block != nullptr) vmfree_handler(pool_handle(), block, 0, 4);
}

// Returns null without calling the host when there is no current task, file context or task pool.
void* task_alloc(uint32_t size, uint32_t flags) {
  MemHandle* handle = task_pool_handle();
  return handle != nullptr ? vmalcp_handler(handle, size, flags) : nullptr;
}

void task_free(void* block) {
  if (block != nullptr) vmfree_handler(task_pool_handle(), block, 0, 4);
}

// Copes with overlap by choosing the direction, so no source byte is overwritten before it is
// read. Closing a one-byte gap in "(ab)" has dst below src and copies 'a', then 'b'.
void move_bytes(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    // Counting from n down to 1 keeps the unsigned index from wrapping below zero; n of 0 copies
    // nothing.
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

// Two ranges of length 0 compare equal.
bool same_bytes(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace qor
