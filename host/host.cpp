// The Host: GCB, service vectors, memory handles, options, log, anchors and the module loader.
#include "qor/host.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "service_boundary.h"
#include "services.h"

namespace qor::kit {

namespace {

// Points to the newest live Host. Each constructor saves the value it finds in previous_ and each
// destructor puts that back, so nested hosts must end in the reverse order of their making. The
// pointer is plain and unlocked.
Host* g_current = nullptr;

}  // namespace

// The GCB gets raw pointers into this object's own members, so the handles, vectors and tables are
// built before it is filled, and it is valid only while this Host lives.
Host::Host(HostConfig config) : config_(config) {
  heap_ = std::make_unique<CountingMemory>("heap", &clock_);
  pool_ = std::make_unique<CountingMemory>("pool", &clock_);
  task_pool_ = std::make_unique<CountingMemory>("task pool", &clock_);
  for (CountingMemory* memory : {heap_.get(), pool_.get(), task_pool_.get()}) {
    memory->fill_unzeroed = config_.fill_unzeroed_blocks;
    // Points at the host's own copy of the callback in config_, not at the caller's argument,
    // which is gone after construction.
    memory->on_release = &config_.on_release;
  }
  // Only a to z change: 'q' (0x71) becomes 0x71 - 0x61 + 0x41 = 0x51, 'Q'. Bytes from 0x80 up map
  // to themselves, so UTF-8 sequences pass through unharmed.
  for (int c = 0; c < 256; ++c) {
    case_fold_[c] = static_cast<uint8_t>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  }
  build_vectors();
  file_ref_context_.task_pool = &task_pool_->handle;
  file_ref_context_.host_context = this;
  task_.first_word = 1;
  task_.file_ref_context = &file_ref_context_;
  language_.double_byte_code = config_.double_byte_code;
  language_.default_encoding = config_.session_encoding;

  gcb_.vectors = vector_heads_.data();
  gcb_.used_flags = used_flags_;
  gcb_.pool = &pool_->handle;
  gcb_.case_fold = case_fold_;
  gcb_.heap = &heap_->handle;
  gcb_.current_task = &task_;
  // A double-byte set is a national-language setting: the session then has a descriptor.
  gcb_.language =
      config_.multibyte_language || config_.double_byte_code != 0 ? &language_ : nullptr;
  gcb_.encodings = nullptr;
  gcb_.encoding_count = 0;
  gcb_.alternate_task = nullptr;
  gcb_.session_encoding = config_.session_encoding;
  gcb_.session = this;

  previous_ = g_current;
  g_current = this;
  install_encoding_descriptors(*this);
}

Host::~Host() {
  // Ending a state may use another (a device closed at the end records how its command ended),
  // so the states are moved out before they end, and any made meanwhile end in a further round.
  while (!states_.empty()) {
    // g_current still names this host here, so a state's destructor can reach others through
    // Host::current(). The loop ends once a round creates no new state.
    std::vector<std::shared_ptr<void>> ending;
    ending.swap(states_);
    ending.clear();
  }
  // The descriptor and its vector belong to the host once the constructor has built them.
  if (descriptor_ != nullptr) {
    // The vector goes first, because its address is read from the descriptor.
    heap_->handle.release(&heap_->handle, descriptor_->ops, 0, 4);
    heap_->handle.release(&heap_->handle, descriptor_, 0, 4);
  }
  if (module_handle_ != nullptr) dlclose(module_handle_);
  g_current = previous_;
}

Host* Host::current() { return g_current; }

// Numbers are per type and process-wide, so a host's states_ may have gaps: a first use at index 5
// grows it to six entries, the unused ones null. Relaxed order is enough, as only uniqueness
// matters.
size_t Host::next_state_index() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int64_t Host::live_blocks() const {
  return heap_->live_blocks + pool_->live_blocks + task_pool_->live_blocks;
}

int64_t Host::misreleases() const {
  return heap_->misreleases + pool_->misreleases + task_pool_->misreleases;
}

// The first pass over the service list sizes each vector to its highest slot plus one, leaving
// gaps null; the second stores the entries.
void Host::build_vectors() {
  vectors_.assign(SERVICE_VECTOR_COUNT, {});
#define QOR_SERVICE_SIZE(name, V, S, R, PARAMS, ARGS) \
  if (vectors_[V].size() <= S) vectors_[V].resize(S + 1, nullptr);
  QOR_SERVICE_LIST(QOR_SERVICE_SIZE)
#undef QOR_SERVICE_SIZE
#define QOR_SERVICE_FILL(name, V, S, R, PARAMS, ARGS) \
  vectors_[V][S] = reinterpret_cast<void (*)()>(&ServiceBoundary<&svc::name>::call);
  QOR_SERVICE_LIST(QOR_SERVICE_FILL)
#undef QOR_SERVICE_FILL
  vector_heads_.assign(SERVICE_VECTOR_COUNT, nullptr);
  // Taken only after the last resize, which could move the storage. set_service later writes in
  // place, so these heads stay valid. A vector without services keeps a null head.
  for (int v = 0; v < SERVICE_VECTOR_COUNT; ++v) {
    if (!vectors_[v].empty()) vector_heads_[v] = vectors_[v].data();
  }
}

// at() throws std::out_of_range for a bad vector or slot before anything is written. The GCB sees
// the new entry at once.
void (*Host::set_service(int vector, int slot, void (*entry)()))() {
  void (*previous)() = vectors_.at(vector).at(slot);
  vectors_[vector][slot] = entry;
  return previous;
}

void (*Host::service(int vector, int slot) const)() { return vectors_.at(vector).at(slot); }

void Host::set_option(const std::string& name, const std::string& value) { options_[name] = value; }

void Host::clear_option(const std::string& name) { options_.erase(name); }

std::optional<std::string> Host::option(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

void Host::write_log(int32_t group, int32_t number, const std::vector<std::string>& inserts) {
  LogEntry entry{group, number, format_message(group, number, inserts)};
  log_.push_back(entry);
  if (log_sink_) log_sink_(log_.back());
}

// The swap leaves inserts_ empty, so one status's inserts cannot turn up in the next message.
std::vector<std::string> Host::take_inserts() {
  std::vector<std::string> taken;
  taken.swap(inserts_);
  return taken;
}

// Reads exactly eight bytes, so the name needs padding but no terminator. The same name and
// context address give the same anchor, whose address stays fixed until the host ends.
AccessMethodAnchor* Host::anchor(const char* access_method, void* context) {
  std::string name(access_method, 8);
  auto& slot = anchors_[{name, context}];
  if (!slot) {
    slot = std::make_unique<AccessMethodAnchor>();
    std::memcpy(slot->access_method, access_method, 8);
    slot->module_word = nullptr;
  }
  return slot.get();
}

Status Host::load_module(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = dlerror();
    return HOST_RC_FAILED;
  }
  auto entry = reinterpret_cast<const VersionRecord* (*)(Gcb*, void*)>(dlsym(handle, "mcn_main"));
  pname_ = reinterpret_cast<OpPhysicalName>(dlsym(handle, "yxepname"));
  if (entry == nullptr) {
    if (error != nullptr) *error = "the module has no entry point mcn_main";
    dlclose(handle);
    return HOST_RC_FAILED;
  }
  // Stored before attaching, so that the destructor unloads the module even when attach_module
  // fails; that failure leaves the error text untouched.
  module_handle_ = handle;
  return attach_module(entry);
}

// Uses only the first constructor of the version record. Any nonzero status, a positive one
// included, is returned as it is and leaves descriptor_ unchanged.
Status Host::attach_module(const VersionRecord* (*mcn_main_entry)(Gcb*, void*)) {
  static int pidb_word = 0;
  version_ = mcn_main_entry(&gcb_, &pidb_word);
  if (version_ == nullptr || version_->constructors == nullptr) return HOST_RC_FAILED;
  auto* constructor = static_cast<const ProgramConstructor*>(version_->constructors[0]);
  if (constructor == nullptr || constructor->constructor == nullptr) return HOST_RC_FAILED;
  void* descriptor = nullptr;
  int32_t status = 0;
  constructor->constructor(&descriptor, &status);
  if (status != 0) return status;
  descriptor_ = static_cast<AccessMethodDescriptor*>(descriptor);
  return 0;
}

// Answers null without a descriptor or outside 0 to ACCESS_METHOD_SLOTS - 1; slot_as passes that
// null on, so callers check before calling.
void (*Host::slot(int number) const)() {
  if (descriptor_ == nullptr || descriptor_->ops == nullptr) return nullptr;
  if (number < 0 || number >= ACCESS_METHOD_SLOTS) return nullptr;
  return descriptor_->ops->slots[number].entry;
}

std::string Host::default_module_path() {
  const char* root = std::getenv("QORROOT");
  // An empty QORROOT counts as unset, giving "./lib/libqorvmail.so", relative to the working
  // directory.
  std::string base = root != nullptr && *root != '\0' ? root : ".";
  return base + "/lib/libqorvmail.so";
}

}  // namespace qor::kit
