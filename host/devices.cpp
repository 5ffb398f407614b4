// References of other devices: yxrasgn, yxrdasg, yxropen, yxclose and yxrpars for the PIPE
// device ("PIPE    ") and ordinary files (a device name of blanks).
//
// A reference is an 8-byte name with its device, its text (the command line of a PIPE, the path
// of a file) and its options. A name of blanks or of zero bytes gets a unique one (as yxaunql
// makes them), written back into the caller's field. References live in the host's state until
// deassigned; deassigning an open reference closes its file first, and the host closes and
// releases whatever is left when it ends. yxrpars reads an option token list: TRAPRC is the one
// option, of the PIPE device; its parsed form is a small tagged value, not a block, so nothing
// is leaked when the assignment never comes. The time a PIPE command is given to end after its
// input has ended is the host option MAILERTIMEOUT (seconds, fractions allowed) when it is set,
// else the host's setting (ten minutes unless a program or test chose otherwise).
#include "devices.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "internal.h"
#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace qor::kit {

DeviceFile::DeviceFile() : entry_{} {
  entry_.owner = this;
  entry_.handle.write = [](HostFile* file, const char* record, int32_t length) -> int32_t {
    return owner_of(file)->write(record, length);
  };
  entry_.handle.read = [](HostFile* file, char** record, int32_t* length, char* indicator) -> int32_t {
    DeviceFile* owner = owner_of(file);
    Status status = owner->read(record, length);
    if (indicator != nullptr) *indicator = owner->continues() ? 1 : 0;
    return status;
  };
}

namespace {

enum class Device { pipe, file };

// Parsed options: kParsedTag with one bit per option.
constexpr uintptr_t kParsedTag = 0x5170;
constexpr uintptr_t kParsedMask = ~static_cast<uintptr_t>(0xF);
constexpr uintptr_t kOptionTrapRc = 0x1;

struct Reference {
  Device device;
  std::string text;
  bool trap_rc = false;
  std::unique_ptr<DeviceFile> open;
};

struct DeviceState {
  std::map<std::string, Reference> references;
  std::map<HostFile*, std::string> open_files;  // handle -> reference name
  int32_t pipe_close_timeout_ms = 10 * 60 * 1000;

  DeviceState() = default;
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;
  ~DeviceState() {
    for (auto& entry : references) {
      if (entry.second.open) entry.second.open->close();
    }
  }
};

DeviceState& devices() { return Host::current()->state<DeviceState>(); }

std::string trimmed_field(const char* field) {
  std::string text(field, 8);
  size_t end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool device_of(const char* name, Device* device) {
  if (name == nullptr) return false;
  std::string text = trimmed_field(name);
  for (char& c : text) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (text == "PIPE") {
    *device = Device::pipe;
    return true;
  }
  if (text.empty()) {
    *device = Device::file;
    return true;
  }
  return false;
}

int32_t pipe_close_timeout_ms(const DeviceState& state) {
  if (std::optional<std::string> text = Host::current()->option("MAILERTIMEOUT")) {
    char* end = nullptr;
    double seconds = std::strtod(text->c_str(), &end);
    if (end != text->c_str() && *end == '\0' && seconds > 0 && seconds < 86400) {
      int32_t ms = static_cast<int32_t>(seconds * 1000 + 0.5);
      return ms > 0 ? ms : 1;
    }
  }
  return state.pipe_close_timeout_ms;
}

Status unknown_reference(const char* name) {
  Host::current()->set_inserts({std::string(name, 8)});
  return HOST_RC_UNKNOWN;
}

}  // namespace

void set_pipe_close_timeout(Host& host, int32_t milliseconds) {
  host.state<DeviceState>().pipe_close_timeout_ms = milliseconds;
}

int64_t live_device_references(Host& host) {
  return static_cast<int64_t>(host.state<DeviceState>().references.size());
}

int64_t open_device_files(Host& host) {
  return static_cast<int64_t>(host.state<DeviceState>().open_files.size());
}

namespace svc {

int32_t yxrpars(char*, void*, const char* device, int32_t, void* option_list, void** parsed) {
  Device kind;
  if (!device_of(device, &kind) || parsed == nullptr) return HOST_RC_FAILED;
  std::vector<std::string> options;
  if (!token_list_tokens(option_list, &options)) return HOST_RC_FAILED;
  uintptr_t flags = 0;
  for (std::string option : options) {
    for (char& c : option) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
    if (kind == Device::pipe && option == "TRAPRC") {
      flags |= kOptionTrapRc;
    } else {
      Host::current()->write_log(1, 129, {option});
      return HOST_RC_UNKNOWN;
    }
  }
  if (flags != 0) *parsed = reinterpret_cast<void*>(kParsedTag << 4 | flags);
  return 0;
}

int32_t yxrasgn(char* name, void* context, const char* device, const char* text, int32_t text_len,
                void* options) {
  Device kind;
  if (name == nullptr || !device_of(device, &kind)) return HOST_RC_FAILED;
  if (text_len <= 0 || text == nullptr) {
    Host::current()->set_inserts(
        {kind == Device::pipe ? "an empty PIPE command" : "an empty path"});
    return HOST_RC_FAILED;
  }
  uintptr_t parsed = reinterpret_cast<uintptr_t>(options);
  if (parsed != 0 && (parsed & kParsedMask) != kParsedTag << 4) return HOST_RC_FAILED;
  if (trimmed_field(name).empty()) {
    Status status = yxaunql(name, context);
    if (status != 0) return status;
  }
  DeviceState& state = devices();
  std::string key(name, 8);
  auto found = state.references.find(key);
  if (found != state.references.end() && found->second.open) {
    Host::current()->set_inserts({key + " is open"});
    return HOST_RC_FAILED;
  }
  Reference& reference = state.references[key];
  reference.device = kind;
  reference.text.assign(text, static_cast<size_t>(text_len));
  reference.trap_rc = (parsed & kOptionTrapRc) != 0;
  return 0;
}

int32_t yxropen(HostFile** file, char* name, void*, OpenBlock* block) {
  if (file == nullptr || name == nullptr) return HOST_RC_FAILED;
  *file = nullptr;
  DeviceState& state = devices();
  std::string key(name, 8);
  auto found = state.references.find(key);
  if (found == state.references.end()) return unknown_reference(name);
  Reference& reference = found->second;
  if (reference.open) {
    Host::current()->set_inserts({key + " is already open"});
    return HOST_RC_FAILED;
  }
  OpenBlock defaults{};
  const OpenBlock& open_block = block != nullptr ? *block : defaults;
  Status status = 0;
  reference.open =
      reference.device == Device::pipe
          ? open_pipe(reference.text, reference.trap_rc, pipe_close_timeout_ms(state), &status)
          : open_ordinary_file(reference.text, open_block, &status);
  if (!reference.open) return status != 0 ? status : HOST_RC_FAILED;
  state.open_files[reference.open->handle()] = key;
  *file = reference.open->handle();
  return 0;
}

int32_t yxclose(HostFile* file) {
  DeviceState& state = devices();
  auto found = state.open_files.find(file);
  if (file == nullptr || found == state.open_files.end()) return HOST_RC_FAILED;
  Reference& reference = state.references.at(found->second);
  state.open_files.erase(found);
  Status status = reference.open->close();
  reference.open.reset();
  return status;
}

int32_t yxrdasg(char* name, void*) {
  if (name == nullptr) return HOST_RC_FAILED;
  DeviceState& state = devices();
  auto found = state.references.find(std::string(name, 8));
  if (found == state.references.end()) return unknown_reference(name);
  Status status = 0;
  if (found->second.open) status = yxclose(found->second.open->handle());
  state.references.erase(found);
  return status;
}

}  // namespace svc

}  // namespace qor::kit
