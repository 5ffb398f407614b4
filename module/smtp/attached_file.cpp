// The plan of an attachment's part and the attached file read through the host. See
// attached_file.h.
#include "smtp/attached_file.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/content_io.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor::smtp_content {

namespace {

// The limit is exclusive: plan_part takes a name of 62 bytes and refuses one of 63.
constexpr int32_t CHARSET_NAME_LIMIT = 63;
constexpr int32_t OPEN_FLAGS = 0x1091 | 0x800000 | 0x4000;
constexpr int32_t TEXT_RECORDS = 1;
constexpr int32_t FIXED_RECORDS = 2;
// A binary file is read in records of 1024 base64 groups (54 bytes a wire line): one read of
// the host a thousand wire lines, each record handed out where it lies in the host's buffer.
constexpr int32_t BINARY_RECORD_LENGTH = 54 * 1024;
constexpr char kBlankDevice[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Whether the extension is the "txt" given to a path whose file name has none: the type it
// brings is as much a guess as that of an extension /etc/mime.types does not know.
bool default_extension(const Attachment* attachment) {
  if (attachment->ext_len != 3 || attachment->ext[0] != 't' || attachment->ext[1] != 'x' ||
      attachment->ext[2] != 't') {
    return false;
  }
  int32_t start = 0;
  for (int32_t i = 0; i < attachment->file_len; ++i) {
    if (attachment->file[i] == '/') start = i + 1;
  }
  for (int32_t i = start; i < attachment->file_len; ++i) {
    if (attachment->file[i] == '.') return false;
  }
  return true;
}

}  // namespace

Status AttachedFile::open(const Attachment* attachment, bool textual, int32_t input_conversion,
                          bool quiet, bool first_reading) {
  // An object that is opened again first gives back its earlier file and reference, since both are
  // overwritten below.
  close();
  // Zero stands for text here: the host gets it as the record length, and read() takes it as the
  // sign that a record may continue.
  record_length_ = textual ? 0 : BINARY_RECORD_LENGTH;
  fill_bytes(reference_, 0, sizeof reference_);
  Status rc = host::xxrasgn(reference_, current_host_context(), kBlankDevice, attachment->file,
                            attachment->file_len, nullptr);
  if (rc != 0) return rc;
  // Set before the open is tried, so that close() or the destructor gives the reference back even
  // when the open fails.
  assigned_ = true;
  OpenBlock block{};
  block.open_flags = OPEN_FLAGS | (first_reading ? OPEN_FLAG_FIRST_READING : 0);
  block.record_format = textual ? TEXT_RECORDS : FIXED_RECORDS;
  block.record_length = record_length_;
  block.encoding = input_conversion;
  rc = host::xxropen(&file_, reference_, current_host_context(), &block);
  if (rc != 0) {
    file_ = nullptr;
    if (!quiet) {
      host::xpmrlog(current_host_context(), MSG_GROUP_MODULE, 15, attachment->file_len,
                    attachment->file);
    }
    return rc;
  }
  return 0;
}

// Passes the record length in and takes the actual one back: *length starts at 55296 for a binary
// file and at 0 for text. The continuation mark counts for text only.
Status AttachedFile::read(char** record, int32_t* length, bool* continues) {
  *record = nullptr;
  *length = record_length_;
  char indicator = 0;
  Status rc = file_->read(file_, record, length, &indicator);
  // send_binary_records hands the record on before it checks for a failed read, so a null record
  // must come with length 0.
  if (*record == nullptr || *length < 0) *length = 0;
  *continues = indicator == 1 && record_length_ == 0;
  return rc;
}

// Closes the file before the reference it was opened through. Both members are reset, so a second
// call, such as the destructor's after an explicit close, does nothing.
void AttachedFile::close() {
  if (file_ != nullptr) host::xxclose(file_);
  file_ = nullptr;
  if (assigned_) host::yxrdasg(reference_, current_host_context());
  assigned_ = false;
}

bool end_of_file(Status rc) { return status_is(rc, RC_HOST_EOF); }

void RecordHash::add(const char* record, int32_t length, bool continues) {
  // The length goes in first, low byte first (300 gives 0x2C, 0x01, 0, 0), so that the same bytes
  // split differently, "ab" "c" or "a" "bc", feed different input to the hash.
  for (int shift = 0; shift < 32; shift += 8) byte(static_cast<unsigned char>(length >> shift));
  byte(continues ? 1 : 0);
  for (int32_t i = 0; i < length; ++i) byte(static_cast<unsigned char>(record[i]));
}

Status plan_part(Attachment* attachment, PartPlan* plan) {
  // The encoding of the part and its charset name.
  int32_t chosen = attachment->outencoding_id != 0 ? attachment->outencoding_id
                   : attachment->encoding_id != 0  ? attachment->encoding_id
                                                   : session_default_encoding();
  char ident[4] = {};
  int32_t ident_len = 4;
  Status rc = host::wztxcnm(chosen, 1, ident, &ident_len);
  if (rc == 0) rc = host::wztxcei(1, ident, 4, &chosen);
  const char* name = nullptr;
  int32_t name_len = 0;
  if (rc == 0) rc = host::wztxxref(1, ident, 4, 6, &name, &name_len);
  if (rc != 0) return rc;
  if (name == nullptr || name_len < 0) name_len = 0;
  if (name_len >= CHARSET_NAME_LIMIT) {
    host::wrmksub(2, nullptr, 0, "ATTACH", 6);
    return RC_BADVALUE;
  }
  fill_bytes(attachment->charset, 0, sizeof attachment->charset);
  if (name_len > 0) copy_bytes(attachment->charset, name, static_cast<size_t>(name_len));
  attachment->charset_len = name_len;
  int32_t unused = 0, target = 0;
  host::wzsxce2(chosen, &unused, &target);

  // The input conversion of the file, from the encoding it is written in.
  int32_t input_conversion = 0;
  if (attachment->encoding_id != 0) {
    if (host::wzsxce2(attachment->encoding_id, &unused, &input_conversion) < 0) {
      host::wrmksub(2, nullptr, 0, "ATTACH", 6);
      return RC_BADVALUE;
    }
  }

  if (attachment->content_type_len == 0) {
    plan->type_from_name = true;
    int32_t length = static_cast<int32_t>(sizeof attachment->content_type);
    if (ext_to_ct(attachment->ext, attachment->ext_len, attachment->content_type, &length) == 1 &&
        length > 0 && length < static_cast<int32_t>(sizeof attachment->content_type)) {
      attachment->content_type_len = length;
      plan->type_guessed = default_extension(attachment);
    } else {
      copy_bytes(attachment->content_type, "text/plain", 10);
      attachment->content_type_len = 10;
      plan->type_guessed = true;
    }
    attachment->content_type[attachment->content_type_len] = 0;
  }
  bool textual = is_textual_type(attachment->content_type, attachment->content_type_len);
  plan->chosen = chosen;
  plan->target = target;
  plan->input_conversion = input_conversion;
  plan->name_len = name_len;
  plan->textual = textual;
  plan->mode = !textual                                                    ? PartMode::base64_binary
               : target >= 1 && target <= 25 && target != PROTOCOL_ENCODING ? PartMode::base64_text
                                                                             : PartMode::raw_text;
  return 0;
}

}  // namespace qor::smtp_content
