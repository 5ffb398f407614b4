// The host kit: the host language system as far as the EMAIL module can see it.
//
// A Host owns a GCB with the service vectors at the numbers of service_list.h, the three counting
// memory handles, the system options, the log and message catalogue, the anchors and task
// records, and the loaded module. Service entries are plain functions; they find their Host
// through Host::current(), so one Host is active at a time (tests make a fresh one per case).
// Tests may replace any single service entry with set_service().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/am_ops.h"
#include "frame/host_abi.h"
#include "frame/status.h"

namespace qor::kit {

// Counts allocations across every handle of one host, so that a test can fail the Nth one.
struct AllocationClock {
  uint64_t allocations = 0;
  uint64_t fail_at = 0;  // 0: never fail
};

class SizeClassPool;

// A memory handle that counts its live blocks and bytes; small blocks come from its own
// size-class pool (given back to the system with the handle), large ones from malloc. Blocks
// released through the wrong handle, or twice, are counted as misreleases (and not freed).
struct CountingMemory {
  MemHandle handle;  // first: the module sees a MemHandle*
  const char* label;
  AllocationClock* clock;
  int64_t live_blocks = 0;
  int64_t live_bytes = 0;
  int64_t total_blocks = 0;
  int64_t misreleases = 0;
  uint32_t index;  // tells this handle's blocks from every other's (set at construction)
  bool fill_unzeroed = false;  // fill blocks not asked zeroed with 0xA5 (tests)
  // Shown every block as it is released, with its size (tests); null or empty: nobody is.
  const std::function<void(const void* block, uint32_t size)>* on_release = nullptr;
  std::unique_ptr<SizeClassPool> blocks;

  CountingMemory(const char* label, AllocationClock* clock);
  ~CountingMemory();
  CountingMemory(const CountingMemory&) = delete;
  CountingMemory& operator=(const CountingMemory&) = delete;
};

struct LogEntry {
  int32_t group;
  int32_t number;
  std::string text;  // the catalogue text with its inserts
};

struct HostConfig {
  int32_t session_encoding = 12;   // UTF-8
  int32_t double_byte_code = 0;    // 1..4 select an ISO-2022 double-byte set
  bool multibyte_language = false; // a language descriptor makes comparisons multi-byte aware
  // One bound for every wait of the SMTP dialogue; 0: each phase its own default, and 60 s for a
  // wait outside any phase (host/phase_timeouts.h).
  int32_t reply_timeout_ms = 0;
  // Blocks the module does not ask zeroed are filled with 0xA5, so that a test catches code that
  // relies on zeroes it never asked for. Off for the programs: the fill costs a pass per block.
  bool fill_unzeroed_blocks = false;
  // Told the count each time the socket service or the PIPE device hands bytes to the system
  // (a progress display); empty: nobody is told.
  std::function<void(uint64_t bytes)> on_bytes_sent;
  // Shown each block the module gives back, before the block goes (a test that looks for a
  // secret left in released memory); empty: nobody is shown.
  std::function<void(const void* block, uint32_t size)> on_release;
};

class Host {
 public:
  explicit Host(HostConfig config = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* current();

  Gcb* gcb() { return &gcb_; }
  const HostConfig& config() const { return config_; }

  CountingMemory& heap() { return *heap_; }
  CountingMemory& pool() { return *pool_; }
  CountingMemory& task_pool() { return *task_pool_; }
  AllocationClock& clock() { return clock_; }
  // Live blocks of all three handles together.
  int64_t live_blocks() const;
  int64_t misreleases() const;

  // System options (EMAILSYS, EMAILHOST, EMAILPORT and the host's own).
  void set_option(const std::string& name, const std::string& value);
  void clear_option(const std::string& name);
  std::optional<std::string> option(const std::string& name) const;

  // The log: every entry is kept, and handed to the sink when one is set.
  const std::vector<LogEntry>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  void set_log_sink(std::function<void(const LogEntry&)> sink) { log_sink_ = std::move(sink); }
  void write_log(int32_t group, int32_t number, const std::vector<std::string>& inserts);

  // Inserts prepared by wrmksub for the next message of a status.
  void set_inserts(std::vector<std::string> inserts) { inserts_ = std::move(inserts); }
  const std::vector<std::string>& inserts() const { return inserts_; }
  std::vector<std::string> take_inserts();

  // The message catalogue: text of (group, number) with %1, %2 ... for inserts.
  static std::optional<std::string> catalogue_text(int32_t group, int32_t number);
  static std::string format_message(int32_t group, int32_t number,
                                    const std::vector<std::string>& inserts);
  // Name ("RC_NOMEM"), code and text of a status, as programs print them.
  static std::string status_name(Status status);
  std::string describe_status(Status status) const;

  // Replaces one service entry (tests); the previous entry is returned.
  void (*set_service(int vector, int slot, void (*entry)()))();
  template <typename Fn>
  Fn* set_service_fn(int vector, int slot, Fn* entry) {
    return reinterpret_cast<Fn*>(set_service(vector, slot, reinterpret_cast<void (*)()>(entry)));
  }
  void (*service(int vector, int slot) const)();

  // Anchors per (access method, context), as yxam2am hands them out.
  AccessMethodAnchor* anchor(const char* access_method, void* context);
  TaskRecord* task() { return &task_; }
  FileRefContext* file_ref_context() { return &file_ref_context_; }

  // The module: dlopen, mcn_main, the constructor, the descriptor.
  Status load_module(const std::string& path, std::string* error = nullptr);
  // Installs a module linked into the process (unit tests): mcn_main is called directly.
  Status attach_module(const VersionRecord* (*mcn_main_entry)(Gcb*, void*));
  const VersionRecord* version_record() const { return version_; }
  AccessMethodDescriptor* descriptor() const { return descriptor_; }
  void (*slot(int number) const)();
  template <typename Fn>
  Fn slot_as(int number) const {
    return reinterpret_cast<Fn>(slot(number));
  }
  // The by-name entry yxepname of the loaded module.
  OpPhysicalName physical_name_entry() const { return pname_; }

  // Per-host state of a service group, created on first use and destroyed with the host.
  // Each type has one slot number for the process, so finding the state is an index.
  template <typename T>
  T& state() {
    static const size_t index = next_state_index();
    if (index >= states_.size()) states_.resize(index + 1);
    auto& slot = states_[index];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // Default directory of the module (the root's lib/); set by programs from QORROOT.
  static std::string default_module_path();

 private:
  void build_vectors();
  static size_t next_state_index();

  HostConfig config_;
  AllocationClock clock_;
  std::unique_ptr<CountingMemory> heap_, pool_, task_pool_;
  Gcb gcb_{};
  std::vector<std::vector<void (*)()>> vectors_;
  std::vector<void (**)()> vector_heads_;
  uint8_t used_flags_[SERVICE_VECTOR_COUNT] = {};
  uint8_t case_fold_[256] = {};
  LanguageDescriptor language_{};
  FileRefContext file_ref_context_{};
  TaskRecord task_{};
  std::map<std::string, std::string> options_;
  std::vector<LogEntry> log_;
  std::function<void(const LogEntry&)> log_sink_;
  std::vector<std::string> inserts_;
  std::map<std::pair<std::string, void*>, std::unique_ptr<AccessMethodAnchor>> anchors_;
  std::vector<std::shared_ptr<void>> states_;
  void* module_handle_ = nullptr;
  const VersionRecord* version_ = nullptr;
  AccessMethodDescriptor* descriptor_ = nullptr;
  OpPhysicalName pname_ = nullptr;
  Host* previous_ = nullptr;
};

}  // namespace qor::kit
