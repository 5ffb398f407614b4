// The records the host reads to start the module and reach its operations: the version record
// vi_mcn, the constructor list mcn_pcns, the constructor record pcn_QORVMAIL, the
// AccessMethodDescriptor with its 45-slot AccessMethodOps vector, and the signature of every
// operation the vector carries. The host kit includes this header to call the slots.
#pragma once

#include <cstdint>

#include "frame/host_abi.h"
#include "frame/status.h"

namespace qor {

struct EmailBag;
struct EmailFile;
struct FileRefEntry;

struct VersionRecord {      // vi_mcn, 96 bytes on i386
  char marker[24];          // "QOR_Image_Information=" and zero bytes
  uint32_t marker_word;
  uint32_t version_number;
  char release[6];
  char build_level[20];
  char build_date[26];
  const void* const* constructors;  // mcn_pcns
  const char* notice;
  char record_level[4];
};

struct ProgramConstructor {  // pcn_QORVMAIL, 44 bytes on i386
  uint8_t head[4];           // 00 00 FF FF
  uint32_t size_a;           // 1024
  uint32_t size_b;           // 1024
  char name[12];             // "qorvmail"
  void (*constructor)(void** descriptor, int32_t* status);
  uint32_t kind;             // 2
  uint32_t program_number;   // 9683
  uint32_t build_stamp;
  uint32_t level;            // 15
};

struct AccessMethodSlot {
  uintptr_t zero;
  void (*entry)();
};

constexpr int ACCESS_METHOD_SLOTS = 45;

struct AccessMethodOps {
  AccessMethodSlot slots[ACCESS_METHOD_SLOTS];
};

struct AccessMethodDescriptor {
  uint8_t reserved0[8];
  char tag[4];     // "AMEC"
  uint8_t reserved1[4];
  char name[8];    // "EMAIL   "
  AccessMethodOps* ops;
  uint8_t reserved2[12];
};

#if defined(__i386__)
static_assert(sizeof(VersionRecord) == 96, "vi_mcn is 96 bytes");
static_assert(offsetof(VersionRecord, marker_word) == 24);
static_assert(offsetof(VersionRecord, version_number) == 28);
static_assert(offsetof(VersionRecord, release) == 32);
static_assert(offsetof(VersionRecord, build_level) == 38);
static_assert(offsetof(VersionRecord, build_date) == 58);
static_assert(offsetof(VersionRecord, constructors) == 84);
static_assert(offsetof(VersionRecord, notice) == 88);
static_assert(offsetof(VersionRecord, record_level) == 92);
static_assert(sizeof(ProgramConstructor) == 44, "pcn_QORVMAIL is 44 bytes");
static_assert(offsetof(ProgramConstructor, name) == 12);
static_assert(offsetof(ProgramConstructor, constructor) == 24);
static_assert(offsetof(ProgramConstructor, kind) == 28);
static_assert(offsetof(ProgramConstructor, program_number) == 32);
static_assert(offsetof(ProgramConstructor, build_stamp) == 36);
static_assert(offsetof(ProgramConstructor, level) == 40);
static_assert(sizeof(AccessMethodDescriptor) == 40, "the descriptor is 40 bytes");
static_assert(offsetof(AccessMethodDescriptor, tag) == 8);
static_assert(offsetof(AccessMethodDescriptor, name) == 16);
static_assert(offsetof(AccessMethodDescriptor, ops) == 24);
static_assert(sizeof(AccessMethodOps) == 360, "the vector is 360 bytes");
static_assert(sizeof(AccessMethodSlot) == 8);
#endif

// Slot numbers of the operation vector.
enum AccessMethodSlotNumber : int {
  SLOT_ASSIGN = 0,
  SLOT_DEASSIGN = 1,
  SLOT_EXISTS = 2,
  SLOT_EXISTS_P = 3,
  SLOT_NEXT = 6,
  SLOT_VALIDATE = 7,
  SLOT_INFO = 8,
  SLOT_DEVICE_INFO = 9,
  SLOT_DEVICE_INFO_RELEASE = 10,
  SLOT_OPEN = 11,
  SLOT_WRITE = 19,
  SLOT_FLUSH = 20,
  SLOT_CLOSE = 21,
  SLOT_PARSE = 30,
  SLOT_BAG_RELEASE = 36,
};

// The info record filled by yxeinfo: twelve words, the first a pointer.
struct InfoRecord {
  const char* text;   // item 0x001
  int32_t text_len;
  int32_t recfm;      // 0x002
  int32_t lrecl;      // 0x004
  char device[8];     // 0x008
  int32_t zero6;      // 0x010
  int32_t zero7;
  int32_t four;       // 0x020
  int32_t zero9;      // 0x040
  int32_t open_flags; // 0x080
  int32_t encoding;   // 0x100
};

// The device-information record built by yxeinfsy: nine words, word 5 a pointer.
struct DeviceInfoRecord {
  int32_t word0, word1, word2;
  int32_t word3;  // 1
  int32_t word4;
  char* description;  // word 5, not terminated
  int32_t description_len;  // word 6
  int32_t word7, word8;
};

#if defined(__i386__)
static_assert(sizeof(InfoRecord) == 48);
static_assert(sizeof(DeviceInfoRecord) == 36);
static_assert(sizeof(OpenBlock) == 28);
#endif

// Operation signatures, one per filled slot.
using OpAssign = Status (*)(char* name, void* context, const char* access_method, const char* text,
                            int32_t text_len, EmailBag* host_bag);
using OpNameContext = Status (*)(char* name, void* context);
using OpNext = Status (*)(FileRefEntry** cursor, char* name_out, void* context,
                          const char** text_out, int32_t* text_len_out);
using OpValidate = Status (*)(const char* name);
using OpInfo = Status (*)(EmailFile* file, const char* name, void* context, uint32_t items,
                          int32_t unused, InfoRecord* info);
using OpDeviceInfo = Status (*)(void* request, DeviceInfoRecord** record);
using OpDeviceInfoRelease = Status (*)(void* unused, DeviceInfoRecord* record);
using OpOpen = Status (*)(EmailFile** result, const char* name, void* context, OpenBlock* block);
using OpWrite = Status (*)(EmailFile* file, const char* record, int32_t length, int32_t unused);
using OpFile = Status (*)(EmailFile* file);
using OpParse = Status (*)(void* a, void* b, void* c, int32_t mode, void* token_source,
                           int32_t* token_count, EmailBag** bag);
using OpBagRelease = Status (*)(void* a, void* b, EmailBag* bag);
using OpNotSupported = Status (*)();
using OpPhysicalName = Status (*)(const char* name, char* buffer);

}  // namespace qor

// Exported entry points.
extern "C" {
const qor::VersionRecord* mcn_main(qor::Gcb* gcb, void* pidb);
}
