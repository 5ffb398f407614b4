// The programs' API over an EMAIL file reference: option statements are parsed one option at a
// time through slot 30 (assignment options in mode 4 into a host bag, open options in mode 1
// into a file bag), then slot 0 assigns, slot 11 opens, slot 19 writes, slot 21 closes and slot
// 1 deassigns. Statuses come back as Outcomes described by the host's catalogue.
#include "qor/reference_api.h"

#include <cstdio>
#include <cstring>

#include "access/records.h"
#include "frame/am_ops.h"
#include "qor/statement.h"

namespace qor::kit {

namespace {

constexpr char kDevice[9] = "EMAIL   ";
constexpr int32_t kParseOpen = 1;
constexpr int32_t kParseAssign = 4;

// An open bag comes from the pool and is the host's until the open takes it: when the open
// options fail to parse, the host gives it back to the pool itself.
void release_pool_bag(Host& host, EmailBag* bag) {
  if (bag == nullptr) return;
  MemHandle* pool = host.gcb()->pool;
  MemHandle* heap = host.gcb()->heap;
  for (int32_t id = 0; id < FIELD_TEXT_COUNT; ++id) {
    char* text = message_field(bag->fields, id);
    if (text == nullptr) continue;
    for (int32_t later = id + 1; later < FIELD_TEXT_COUNT; ++later) {
      if (message_field(bag->fields, later) == text) message_field(bag->fields, later) = nullptr;
    }
    pool->release(pool, text, 0, 4);
  }
  for (Attachment* a = bag->attachments; a != nullptr;) {
    Attachment* next = a->next;
    heap->release(heap, a, 0, 4);
    a = next;
  }
  pool->release(pool, bag, 0, 4);
}

}  // namespace

std::string Outcome::describe() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return name + " (" + hex + "): " + message;
}

EmailReference::EmailReference(Host& host, std::string name) : host_(host) {
  std::memset(name_, ' ', sizeof name_);
  name_valid_ = name.size() <= sizeof name_;
  if (name_valid_) std::memcpy(name_, name.data(), name.size());
}

EmailReference::~EmailReference() {
  // A destructor must not throw: the outcomes are dropped, and a failure to describe one (no
  // memory left to build its text) must not stop the reference from being closed and freed.
  if (file_ != nullptr) {
    try {
      write("!EM_ABORT!");
    } catch (...) {
    }
    try {
      close();
    } catch (...) {
    }
  }
  if (assigned_) {
    try {
      deassign();
    } catch (...) {
    }
  }
}

Outcome EmailReference::outcome(Status status) const {
  Outcome result;
  result.status = status;
  result.code = static_cast<uint32_t>(status);
  if (status == 0) {
    // Every successful call reads the same: the catalogue's text of status 0 has no inserts.
    static const std::string ok_name = Host::status_name(0);
    static const std::string ok_message = Host::format_message(0, 0, {});
    result.name = ok_name;
    result.message = ok_message;
    return result;
  }
  result.name = Host::status_name(status);
  result.message = Host::format_message(status_facility(status), status_number(status),
                                        host_.inserts());
  return result;
}

std::string EmailReference::name() const {
  size_t n = sizeof name_;
  while (n > 0 && (name_[n - 1] == ' ' || name_[n - 1] == '\0')) --n;
  return std::string(name_, n);
}

Outcome EmailReference::parse(int32_t mode, std::string_view options, EmailBag** bag) {
  Statement statement{std::string(options)};
  auto parse_option = host_.slot_as<OpParse>(SLOT_PARSE);
  // Each call consumes at least one token or ends the statement, so the loop is bounded by the
  // number of tokens.
  for (size_t calls = 0; calls <= statement.tokens().size() + 1; ++calls) {
    int32_t count = 0;
    Status status =
        parse_option(nullptr, nullptr, nullptr, mode, statement.source(), &count, bag);
    if (status_is_error(status)) return outcome(status);
    if (count == 0) return outcome(0);
    statement.advance(count);
  }
  return outcome(RC_SYNTAX);
}

Outcome EmailReference::assign(std::string_view physical_name, std::string_view options) {
  host_.set_inserts({});
  if (!name_valid_) return outcome(RC_BADNAME);
  if (file_ != nullptr) return outcome(RC_INUSE);
  EmailBag* bag = nullptr;
  Outcome parsed = parse(kParseAssign, options, &bag);
  auto release_bag = host_.slot_as<OpBagRelease>(SLOT_BAG_RELEASE);
  if (parsed.failed()) {
    release_bag(nullptr, nullptr, bag);
    return parsed;
  }
  auto assign_entry = host_.slot_as<OpAssign>(SLOT_ASSIGN);
  Status status = assign_entry(name_, host_.file_ref_context(), kDevice, physical_name.data(),
                               static_cast<int32_t>(physical_name.size()), bag);
  if (status_is_error(status)) {
    release_bag(nullptr, nullptr, bag);
    return outcome(status);
  }
  assigned_ = true;
  return outcome(status);
}

Outcome EmailReference::open(std::string_view options) {
  host_.set_inserts({});
  if (file_ != nullptr) return outcome(RC_INUSE);
  EmailBag* bag = nullptr;
  Outcome parsed = parse(kParseOpen, options, &bag);
  if (parsed.failed()) {
    release_pool_bag(host_, bag);
    return parsed;
  }
  OpenBlock block{};
  block.open_flags = OPEN_FOR_OUTPUT | OPEN_FLAG_ENCODINGS;
  block.record_format = 1;
  block.record_length = 0;
  block.file_bag = bag;
  block.default_encoding = host_.gcb()->session_encoding;
  block.encoding = 0;
  auto open_entry = host_.slot_as<OpOpen>(SLOT_OPEN);
  EmailFile* file = nullptr;
  Status status = open_entry(&file, name_, host_.file_ref_context(), &block);
  if (!status_is_error(status)) file_ = file;
  return outcome(status);
}

Outcome EmailReference::write(std::string_view record) { return outcome(put(record)); }

Status EmailReference::put(std::string_view record) {
  host_.set_inserts({});
  if (file_ == nullptr) return RC_BADARG;
  auto write_entry = host_.slot_as<OpWrite>(SLOT_WRITE);
  return write_entry(file_, record.data(), static_cast<int32_t>(record.size()), 0);
}

Outcome EmailReference::close() {
  host_.set_inserts({});
  if (file_ == nullptr) return outcome(RC_BADARG);
  auto close_entry = host_.slot_as<OpFile>(SLOT_CLOSE);
  EmailFile* file = file_;
  file_ = nullptr;
  return outcome(close_entry(file));
}

Outcome EmailReference::deassign() {
  host_.set_inserts({});
  if (!assigned_) return outcome(RC_NOTASSIGNED);
  auto deassign_entry = host_.slot_as<OpNameContext>(SLOT_DEASSIGN);
  Status status = deassign_entry(name_, host_.file_ref_context());
  if (!status_is_error(status)) assigned_ = false;
  return outcome(status);
}

}  // namespace qor::kit
