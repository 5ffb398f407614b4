// One attached file as the SMTP road reads it: the plan of its part (encoding, charset, content
// type, mode) and the file itself, assigned and opened through the host's file services and
// given back on every path. Shared by the reading before the connection (part_scan.h) and the
// part writer (attachments.cpp).
#pragma once

#include <cstdint>

#include "access/records.h"
#include "frame/host_abi.h"

namespace qor::smtp_content {

enum class PartMode { raw_text, base64_text, base64_binary };

// What a part is sent as.
struct PartPlan {
  int32_t chosen = 0;            // host encoding of the part's text on the wire
  int32_t target = 0;            // conversion target of `chosen`
  int32_t input_conversion = 0;  // open-block word 6: the encoding the file is written in
  int32_t name_len = 0;          // charset name length (0: none from the host)
  bool textual = false;
  bool type_guessed = false;     // no TYPE, and an extension /etc/mime.types does not know or
                                 // the "txt" of a file name without one
  bool type_from_name = false;   // no TYPE: the type comes from the extension (or is guessed)
  PartMode mode = PartMode::raw_text;  // before the reading: raw text may become base64 text
};

// Decides the part's plan and fills the attachment's charset and, when it was not given, its
// content type. Asking twice gives the same plan.
Status plan_part(Attachment* attachment, PartPlan* plan);

class AttachedFile {
 public:
  AttachedFile() = default;
  AttachedFile(const AttachedFile&) = delete;
  AttachedFile& operator=(const AttachedFile&) = delete;
  ~AttachedFile() { close(); }

  // A failed open logs 683/15 with the path, unless `quiet`. `first_reading`: the reading
  // before the connection, which a later open of the same pipe reads again.
  Status open(const Attachment* attachment, bool textual, int32_t input_conversion,
              bool quiet = false, bool first_reading = false);
  // The next record; RC_HOST_EOF at the end of the file. *continues is set when the record is
  // a piece of a line that the next record goes on with.
  Status read(char** record, int32_t* length, bool* continues);
  void close();

 private:
  char reference_[8] = {};
  HostFile* file_ = nullptr;
  bool assigned_ = false;
  int32_t record_length_ = 0;
};

bool end_of_file(Status rc);

// The hash of the records of a text part, as the reading and the writer both take it.
class RecordHash {
 public:
  void add(const char* record, int32_t length, bool continues);
  uint64_t value() const { return value_; }

 private:
  void byte(unsigned char c) {
    value_ ^= c;
    value_ *= 0x100000001B3ull;
  }
  uint64_t value_ = 0xCBF29CE484222325ull;
};

}  // namespace qor::smtp_content
