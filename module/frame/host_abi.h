// The records that the host and the module both read: the global control block (GCB), memory
// handles, task records, the access-method anchor, token records, event blocks, open blocks,
// file handles of other devices and the encoding and language descriptors.
//
// The module is built freestanding and the host kit is ordinary C++; both include this header,
// so the layout is fixed in one place. Words are 32 bits on i386; a word that holds a pointer is
// pointer-sized on x86_64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

// A memory handle: the first word allocates (handle, size, flags) and returns a block or null;
// the second releases (handle, pointer, 0, 4). Flags 6 ask for a zero-filled block, flags 4 for a
// block the caller fills.
struct MemHandle {
  void* (*allocate)(MemHandle* handle, uint32_t size, uint32_t flags);
  int32_t (*release)(MemHandle* handle, void* block, int32_t a, int32_t b);
};

constexpr uint32_t ALLOC_ZEROED = 6;
constexpr uint32_t ALLOC_FILLED = 4;

// The host's file-reference context of a task. The task pool serves the SMTP transport.
struct FileRefContext {
  MemHandle* task_pool;
  void* host_context;  // the host context handed to xpmrlog, yprrlog and the file services
};

// A task record. When `first_word` is 1 the record stands for itself; otherwise it points to the
// task record that does.
struct TaskRecord {
  uintptr_t first_word;
  FileRefContext* file_ref_context;
};

// The anchor the host keeps for one access method in one file-reference context. The module
// keeps the head of its reference list in `module_word`.
struct AccessMethodAnchor {
  char access_method[8];
  void* module_word;
};

// Descriptor of one host encoding, read by wztxc2b.
struct EncodingDescriptor {
  int32_t kind;            // 3 = an encoding with shift sequences
  int32_t bytes_per_char;  // greatest number of bytes of one character
  int32_t shift_length;    // length of a shift sequence
};

constexpr int32_t ENCODING_KIND_SHIFTED = 3;

// The national-language settings of a session. A null language descriptor in the GCB means a
// single-byte session: comparisons use the case-folding table.
struct LanguageDescriptor {
  int32_t double_byte_code;  // 1..4 name an ISO-2022 double-byte set, anything else none
  int32_t default_encoding;  // host encoding number of the session's texts
};

struct Gcb {
  void (**const* vectors)();  // service vectors, indexed by vector number, then slot
  uint8_t* used_flags;        // GCB_TSSVEC: byte V is set when vector V is called
  MemHandle* pool;
  const uint8_t* case_fold;  // 256 bytes
  MemHandle* heap;
  TaskRecord* current_task;
  LanguageDescriptor* language;            // null in a single-byte session
  const EncodingDescriptor* encodings;     // indexed by host encoding number
  int32_t encoding_count;                  // number of entries of `encodings`
  TaskRecord* alternate_task;
  int32_t session_encoding;  // host encoding number of the session (12 unless configured)
  void* session;             // the host session handle (registry, token lists)
};

constexpr int32_t SERVICE_VECTOR_COUNT = 444;

// One token of the statement syntax. The module reads the first four fields.
struct HostStatement {
  int32_t error_word;  // bit 0 marks the statement as in error
};

struct HostToken {
  int16_t token_class;
  const char* text;
  int16_t length;
  HostStatement* statement;
};

constexpr int16_t TOKEN_PUNCT = 1;
constexpr int16_t TOKEN_NAME = 2;
constexpr int16_t TOKEN_STRING = 3;
constexpr int16_t TOKEN_NUMBER = 4;

// An event block: five words. The host posts it when input has arrived on a socket or the
// socket failed: word 0 is non-zero once posted, word 1 holds a status and word 2 is non-zero
// when the event reports a failure.
struct EventBlock {
  int32_t words[5];
};

// The open block handed to yxeopen and to the host's file open.
struct OpenBlock {
  int32_t open_flags;      // word 0
  int32_t record_format;   // word 1
  int32_t record_length;   // word 2
  void* file_bag;          // word 3: EmailBag of the open, or null
  int32_t word4;
  int32_t default_encoding;  // word 5
  int32_t encoding;          // word 6
};

constexpr int32_t OPEN_FLAG_NOTSUPP = 0x01;
constexpr int32_t OPEN_FLAG_INPUT = 0x20;
constexpr int32_t OPEN_FLAG_ENCODINGS = 0x800000;
// An ordinary file's first reading in a delivery: a pipe is captured anew, and the next open
// without the flag reads that capture (file_capture.h in the host kit).
constexpr int32_t OPEN_FLAG_FIRST_READING = 0x20000000;

// An open file of another device (PIPE, ordinary files), returned by yxropen/xxropen.
struct HostFile {
  // Writes one record; returns a status.
  int32_t (*write)(HostFile* file, const char* record, int32_t length);
  // Reads the next record: *record points at it, *length is the requested length on entry and
  // the delivered length on return. End of file is status 0x801.
  int32_t (*read)(HostFile* file, char** record, int32_t* length, char* indicator);
};

// Operating-system information (wzosinf).
struct OsInfo {
  char user_name[256];
  int32_t user_name_len;
};

// Information about a registry key (xaaqkey).
struct RegistryKeyInfo {
  int32_t subkey_count;
  int32_t value_count;
};

constexpr int32_t REGISTRY_TEXT = 3;

}  // namespace qor
