// The reference list of the EMAIL device: assign (slot 0), deassign (1), the two existence
// tests (2, 3), stepping through the list (6), information about a reference or an open file
// (8), the device-information record and its release (9, 10), and the physical-name entry
// yxepname that the host calls by name. The list head lives in the word the host's anchor keeps
// for the module; entries run from the newest assignment to the oldest. Every operation returns
// a status; host statuses are passed back unchanged.
#include "access/fileref.h"

#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"

namespace qor {

namespace {

// The result is a reference into the anchor itself, so an assignment through it, as in yxeasgn,
// changes the list head the host keeps. The word must hold nothing but a FileRefEntry pointer or
// null.
FileRefEntry*& list_head(AccessMethodAnchor* anchor) {
  return *reinterpret_cast<FileRefEntry**>(&anchor->module_word);
}

Status email_anchor(void* context, AccessMethodAnchor** anchor) {
  return host::yxam2am(EMAIL_DEVICE, context, anchor);
}

bool blank_or_empty(const char* name) { return name[0] == ' ' || name[0] == '\0'; }

constexpr char kDeviceDescription[] = "E-Mail Device";
constexpr int32_t kDeviceDescriptionLength = 13;

}  // namespace

// Compares all eight bytes, with no case folding and no stop at a NUL, so name must have eight
// readable bytes, blank-padded the same way as at assignment.
FileRefEntry* yyechkln(const char* name, AccessMethodAnchor* anchor) {
  for (FileRefEntry* entry = list_head(anchor); entry != nullptr; entry = entry->next) {
    if (same_bytes(entry->name, name, 8)) return entry;
  }
  return nullptr;
}

// Doesn't look at open_count: yxeasgn and yxedasgn refuse an open reference before they call it,
// since an open EmailFile still points at the entry. A name that isn't in the list changes
// nothing.
void yyeclrln(const char* name, AccessMethodAnchor* anchor) {
  // link points at the pointer that leads to the entry, either the head word or a predecessor's
  // next, so removing the first entry needs no special case.
  for (FileRefEntry** link = &list_head(anchor); *link != nullptr; link = &(*link)->next) {
    FileRefEntry* entry = *link;
    if (!same_bytes(entry->name, name, 8)) continue;
    *link = entry->next;
    heap_free(entry->text);
    // yxeparse sets keep to 1 for a bag parsed with mode bit 0x10; such a bag outlives its entry
    // and stays with the host.
    if (entry->host_bag != nullptr && entry->host_bag->keep == 0) {
      yyerelease_hostbag(entry->host_bag);
    }
    heap_free(entry);
    return;
  }
}

// With text_len above zero, text must not be null, as its first character decides how it is
// stored. On success the entry holds host_bag itself, not a copy, and yyeclrln later releases it
// unless it is marked kept.
Status yxeasgn(char* name, void* context, const char* access_method, const char* text,
               int32_t text_len, EmailBag* host_bag) {
  if (text_len < 0) return RC_NOTSUPP;
  if (name == nullptr) return RC_BADNAME;
  AccessMethodAnchor* anchor = nullptr;
  Status status = host::yxam2am(access_method, context, &anchor);
  if (status != 0) return status;
  // An open file points at its entry and at the entry's host bag, so an open reference keeps
  // its assignment until it is closed.
  FileRefEntry* old = yyechkln(name, anchor);
  if (old != nullptr && old->open_count != 0) return RC_INUSE;
  // The old entry goes before the new one is linked, so a name stands in the list at most once.
  if (old != nullptr) yyeclrln(name, anchor);
  // The call works on the caller's own buffer, and the entry copies its eight bytes from there
  // afterwards, so this must come before the copy.
  if (blank_or_empty(name)) {
    status = host::yxaunql(name, current_file_ref_context());
    if (status != 0) return status;
  }
  HostBlock entry_block(HostBlock::From::heap, sizeof(FileRefEntry));
  if (!entry_block) return RC_NOMEM;
  // open_count is not set here, nor are text and text_len when no text is given, so the entry
  // relies on the block starting out as zeros.
  auto* entry = static_cast<FileRefEntry*>(entry_block.get());
  copy_bytes(entry->name, name, 8);
  if (text_len > 0) {
    HostBlock text_block(HostBlock::From::heap, static_cast<uint32_t>(text_len) + 3);
    if (!text_block) return RC_NOMEM;
    char* stored = text_block.chars();
    if (text[0] == '(') {
      copy_bytes(stored, text, static_cast<size_t>(text_len));
      entry->text_len = text_len;
    } else {
      stored[0] = '"';
      copy_bytes(stored + 1, text, static_cast<size_t>(text_len));
      stored[text_len + 1] = '"';
      entry->text_len = text_len + 2;
    }
    stored[entry->text_len] = '\0';
    entry->text = static_cast<char*>(text_block.release());
  }
  entry->host_bag = host_bag;
  entry->next = list_head(anchor);
  list_head(anchor) = static_cast<FileRefEntry*>(entry_block.release());
  return 0;
}

Status yxedasgn(char* name, void* context) {
  AccessMethodAnchor* anchor = nullptr;
  Status status = email_anchor(context, &anchor);
  if (status != 0) return status;
  FileRefEntry* entry = yyechkln(name, anchor);
  // Deassigning a name that has no entry counts as success, so repeating the call does no harm.
  if (entry == nullptr) return 0;
  if (entry->open_count != 0) return RC_INUSE;
  yyeclrln(name, anchor);
  return 0;
}

Status yxeexstl(char* name, void* context) {
  AccessMethodAnchor* anchor = nullptr;
  Status status = email_anchor(context, &anchor);
  if (status != 0) return status;
  return yyechkln(name, anchor) != nullptr ? 0 : RC_NOTASSIGNED;
}

Status yxeexstp(char* name, void* context) { return yxeexstl(name, context); }

// A null cursor starts at the newest entry. The cursor is the entry last returned, so that entry
// must not be removed between calls. At the end the cursor stays put, and text_out lends the
// entry's own text, which may be null.
Status yxenext(FileRefEntry** cursor, char* name_out, void* context, const char** text_out,
               int32_t* text_len_out) {
  FileRefEntry* entry = nullptr;
  if (*cursor == nullptr) {
    AccessMethodAnchor* anchor = nullptr;
    Status status = email_anchor(context, &anchor);
    if (status != 0) return status;
    entry = list_head(anchor);
  } else {
    entry = (*cursor)->next;
  }
  if (entry == nullptr) return RC_NOMORE;
  copy_bytes(name_out, entry->name, 8);
  *text_out = entry->text;
  *text_len_out = entry->text_len;
  *cursor = entry;
  // RC_USCORENAME comes with the outputs filled and the cursor advanced, so a caller can go on
  // stepping after it.
  return entry->name[0] == '_' ? RC_USCORENAME : 0;
}

// Fills just the fields whose bits are set in items and leaves the others as they were: 0x006
// writes recfm and lrecl alone. An open file takes precedence over name, and its values are those
// resolved at open. The text is lent from the entry, not copied.
Status yxeinfo(EmailFile* file, const char* name, void* context, uint32_t items, int32_t,
               InfoRecord* info) {
  if (info == nullptr) return RC_BADARG;
  FileRefEntry* ref = nullptr;
  if (file != nullptr) {
    ref = file->ref;
  } else {
    if (name == nullptr) return RC_BADNAME;
    AccessMethodAnchor* anchor = nullptr;
    Status status = email_anchor(context, &anchor);
    if (status != 0) return status;
    ref = yyechkln(name, anchor);
    if (ref == nullptr) return RC_NOTASSIGNED;
  }
  EmailBag* host_bag = ref != nullptr ? ref->host_bag : nullptr;
  if (items & 0x001) {
    info->text = ref != nullptr ? ref->text : nullptr;
    info->text_len = ref != nullptr ? ref->text_len : 0;
  }
  if (items & 0x002) {
    info->recfm = file != nullptr ? file->recfm : host_bag != nullptr ? host_bag->recfm : 32;
  }
  if (items & 0x004) {
    info->lrecl = file != nullptr ? file->lrecl : host_bag != nullptr ? host_bag->lrecl : 0;
  }
  if (items & 0x008) copy_bytes(info->device, EMAIL_DEVICE, 8);
  if (items & 0x010) {
    info->zero6 = 0;
    info->zero7 = 0;
  }
  if (items & 0x020) info->four = 4;
  if (items & 0x040) info->zero9 = 0;
  if (items & 0x080) info->open_flags = file != nullptr ? file->open_flags : 0;
  if (items & 0x100) info->encoding = file != nullptr ? file->encoding : 0;
  return 0;
}

Status yxeinfsy(void* request, DeviceInfoRecord** record) {
  if (request == nullptr || record == nullptr) return RC_BADARG;
  HostBlock record_block(HostBlock::From::heap, sizeof(DeviceInfoRecord));
  if (!record_block) return RC_NOMEM;
  auto* info = static_cast<DeviceInfoRecord*>(record_block.get());
  info->word3 = 1;
  char text[256];
  int32_t length = sizeof text;
  const char* description = text;
  // length goes in as the room, 256, and comes back as the text's length. A failed read or a
  // length outside 0 to 256 falls back to the built-in description instead of failing the request.
  if (host::wkread(MSG_GROUP_FILE, 28, text, &length) != 0 || length < 0 ||
      length > static_cast<int32_t>(sizeof text)) {
    description = kDeviceDescription;
    length = kDeviceDescriptionLength;
  }
  // A block of at least one byte, so that an empty catalogue text still has its own copy.
  HostBlock copy(HostBlock::From::heap, length > 0 ? static_cast<uint32_t>(length) : 1,
                 ALLOC_FILLED);
  if (!copy) return RC_NOMEM;
  copy_bytes(copy.get(), description, static_cast<size_t>(length));
  info->description = static_cast<char*>(copy.release());
  // The copy has no terminating NUL, so readers must go by this length, which is 13 for the
  // built-in text.
  info->description_len = length;
  *record = static_cast<DeviceInfoRecord*>(record_block.release());
  return 0;
}

Status yxeinfsr(void*, DeviceInfoRecord* record) {
  if (record == nullptr) return RC_BADARG;
  // The description is reachable only through the record, so it must be released first.
  heap_free(record->description);
  heap_free(record);
  return 0;
}

}  // namespace qor

// The host asks for the physical name of a reference without naming a context: the context is
// that of the task the host is working for.
QOR_EXPORT qor::Status yxepname(const char* name, char* buffer) {
  using namespace qor;
  if (name == nullptr || buffer == nullptr) return RC_BADARG;
  Gcb* gcb = v_global_gcb_anchor;
  TaskRecord* task = gcb->alternate_task != nullptr ? gcb->alternate_task : gcb->current_task;
  if (task == nullptr) return RC_NOTASSIGNED;
  // A first_word of 1 selects the current task; any other value is taken as the address of a task
  // record, and zero leaves the context null.
  TaskRecord* chosen =
      task->first_word == 1 ? gcb->current_task : reinterpret_cast<TaskRecord*>(task->first_word);
  void* context = chosen != nullptr ? chosen->file_ref_context : nullptr;
  AccessMethodAnchor* anchor = nullptr;
  Status status = host::yxam2am(EMAIL_DEVICE, context, &anchor);
  if (status != 0) return status;
  FileRefEntry* entry = yyechkln(name, anchor);
  if (entry == nullptr) return RC_NOTASSIGNED;
  int32_t n = entry->text != nullptr ? entry->text_len : 0;
  // buffer must hold 1024 bytes: a text of 2000 is cut to 1023 with the NUL at index 1023. The
  // quotes added at assignment are part of the result, and a reference without text gives an empty
  // string and status 0.
  if (n > 1023) n = 1023;
  if (n > 0) copy_bytes(buffer, entry->text, static_cast<size_t>(n));
  buffer[n] = '\0';
  return 0;
}
