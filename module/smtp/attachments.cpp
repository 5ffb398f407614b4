// The attachment parts of a multipart message: vxe_process_attach sends every attachment as one
// body part (delimiter, part headers, the file's content) and then the closing delimiter.
//
// A part of a textual type goes out as lines of text ("7bit" when the output is the protocol
// encoding and every byte of the file is below 128, "8bit" otherwise) or, for an output encoding
// with a conversion target from 1 to 25 other than 12, as one base64 stream of its converted
// lines with their CR LF; a part of any other type as one base64 stream of the file's bytes.
// Files are read a record at a time through the host's file services and never held whole; the
// file reference is given back after each part. After the headers, after every wire line and at
// the end the writer looks for a reply that has already arrived; a failure reply stops it.
// smtp_scan_text_parts reads the parts that go out as text lines beforehand, for the choice of
// the multipart boundary (boundary.h).
//
// Returns 0, or the status of the failing step: an encoding lookup, RC_BADVALUE for a charset
// name too long or an input encoding the host cannot convert, the assign or open of a file
// (the open after message 683/15), a read that fails before the end of the file, a send, or a
// failure reply.
#include "frame/services.h"
#include "smtp/boundary.h"
#include "smtp/content_io.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr int32_t RECORD_PIECE = 990;
constexpr int32_t LINE_ROOM = SMTP_LINE_SIZE - 2;
constexpr int32_t CHARSET_NAME_LIMIT = 63;
constexpr int32_t OPEN_FLAGS = 0x1091 | 0x800000 | 0x4000;
constexpr int32_t TEXT_RECORDS = 1;
constexpr int32_t FIXED_RECORDS = 2;
constexpr int32_t BINARY_RECORD_LENGTH = 54;
constexpr char kBlankDevice[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

enum class PartMode { raw_text, base64_text, base64_binary };

// One attached file, assigned and opened through the host; closed and deassigned on every path.
class AttachedFile {
 public:
  AttachedFile() = default;
  AttachedFile(const AttachedFile&) = delete;
  AttachedFile& operator=(const AttachedFile&) = delete;
  ~AttachedFile() { close(); }

  // A failed open logs 683/15 with the path, unless `quiet`.
  Status open(const Attachment* attachment, bool textual, int32_t input_conversion,
              bool quiet = false) {
    record_length_ = textual ? 0 : BINARY_RECORD_LENGTH;
    fill_bytes(reference_, 0, sizeof reference_);
    Status rc = host::xxrasgn(reference_, current_host_context(), kBlankDevice, attachment->file,
                              attachment->file_len, nullptr);
    if (rc != 0) return rc;
    assigned_ = true;
    OpenBlock block{};
    block.open_flags = OPEN_FLAGS;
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

  // The next record; RC_HOST_EOF at the end of the file.
  Status read(char** record, int32_t* length) {
    *record = nullptr;
    *length = record_length_;
    char indicator = 0;
    Status rc = file_->read(file_, record, length, &indicator);
    if (*record == nullptr || *length < 0) *length = 0;
    return rc;
  }

  void close() {
    if (file_ != nullptr) host::xxclose(file_);
    file_ = nullptr;
    if (assigned_) host::yxrdasg(reference_, current_host_context());
    assigned_ = false;
  }

 private:
  char reference_[8] = {};
  HostFile* file_ = nullptr;
  bool assigned_ = false;
  int32_t record_length_ = 0;
};

bool end_of_file(Status rc) { return status_is(rc, RC_HOST_EOF); }

// Reads the whole file once to learn whether every byte is below 128.
Status file_is_ascii(const Attachment* attachment, int32_t input_conversion, bool* ascii) {
  AttachedFile file;
  Status rc = file.open(attachment, true, input_conversion);
  if (rc != 0) return rc;
  *ascii = true;
  for (;;) {
    char* record = nullptr;
    int32_t length = 0;
    rc = file.read(&record, &length);
    if (end_of_file(rc)) return 0;
    if (!all_ascii(record, length)) *ascii = false;
    if (rc < 0) return rc;
    if (!*ascii) return 0;
  }
}

Status send_header(SmtpSession* session, const char* prefix, const char* value, int32_t value_len,
                   const char* ending) {
  char text[SMTP_LINE_SIZE];
  int32_t prefix_len = wzstlen(prefix);
  if (prefix_len + value_len > SMTP_LINE_SIZE) return RC_TOOLONG;
  copy_bytes(text, prefix, static_cast<size_t>(prefix_len));
  if (value_len > 0) copy_bytes(text + prefix_len, value, static_cast<size_t>(value_len));
  return send_protocol_text(session, text, prefix_len + value_len, ending, wzstlen(ending));
}

// Sends the file's records in the part's mode.
class PartWriter {
 public:
  PartWriter(SmtpSession* session, PartMode mode) : session_(session), mode_(mode), stream_(session) {}

  Status prepare(int32_t encoding, int32_t target) { return converter_.prepare(encoding, target); }

  Status send_record(const char* record, int32_t length) {
    if (mode_ == PartMode::base64_binary) return stream_.add(record, length);
    int32_t pos = 0;
    do {
      Segment segment = next_segment(record, length, &pos);
      Status rc = send_segment(segment);
      if (rc != 0) return rc;
    } while (pos < length);
    return 0;
  }

  Status finish() { return stream_.finish(); }

 private:
  Status send_segment(const Segment& segment) {
    int32_t pos = 0;
    do {
      const char* text = segment.text + pos;
      int32_t piece = character_span(text, segment.length - pos, RECORD_PIECE);
      int32_t converted = converter_.convert(text, piece);
      while (converted > LINE_ROOM && piece > 1 && mode_ == PartMode::raw_text) {
        int32_t smaller = static_cast<int32_t>(static_cast<int64_t>(piece) * LINE_ROOM / converted);
        piece = character_span(text, piece, smaller < piece ? (smaller > 0 ? smaller : 1) : piece - 1);
        converted = converter_.convert(text, piece);
      }
      if (converted < 0) return converted;
      Status rc = 0;
      if (mode_ == PartMode::base64_text) {
        rc = stream_.add(converter_.data(), converted);
        if (rc == 0) rc = stream_.add("\r\n", 2);
      } else {
        if (piece > 0 && text[0] == '.') rc = send_wire_bytes(session_, ".", 1, false);
        if (rc == 0) rc = send_wire_bytes(session_, converter_.data(), converted, true);
        if (rc == 0) rc = look_for_reply(session_);
      }
      if (rc != 0) return rc;
      pos += piece;
    } while (pos < segment.length);
    return 0;
  }

  SmtpSession* session_;
  PartMode mode_;
  OutputConverter converter_;
  Base64Stream stream_;
};

// What a part is sent as: its encoding, charset, conversion targets, content type and mode.
struct PartPlan {
  int32_t chosen = 0;            // host encoding of the part's text on the wire
  int32_t target = 0;            // conversion target of `chosen`
  int32_t input_conversion = 0;  // open-block word 6: the encoding the file is written in
  int32_t name_len = 0;          // charset name length (0: none from the host)
  bool textual = false;
  PartMode mode = PartMode::raw_text;
};

// Decides the part's plan and fills the attachment's charset and, when it was not given, its
// content type. Asking twice gives the same plan.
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
    int32_t length = static_cast<int32_t>(sizeof attachment->content_type);
    if (ext_to_ct(attachment->ext, attachment->ext_len, attachment->content_type, &length) == 1 &&
        length > 0 && length < static_cast<int32_t>(sizeof attachment->content_type)) {
      attachment->content_type_len = length;
    } else {
      copy_bytes(attachment->content_type, "text/plain", 10);
      attachment->content_type_len = 10;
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

Status send_part(Attachment* attachment, SmtpSession* session) {
  PartPlan plan;
  Status rc = plan_part(attachment, &plan);
  if (rc != 0) return rc;
  const int32_t chosen = plan.chosen;
  const int32_t target = plan.target;
  const int32_t input_conversion = plan.input_conversion;
  const int32_t name_len = plan.name_len;
  const bool textual = plan.textual;
  const PartMode mode = plan.mode;
  const char* transfer = mode == PartMode::raw_text ? "8bit" : "base64";
  if (mode == PartMode::raw_text && target == PROTOCOL_ENCODING) {
    bool ascii = false;
    rc = file_is_ascii(attachment, input_conversion, &ascii);
    if (rc != 0) return rc;
    if (ascii) transfer = "7bit";
  }

  // Delimiter and part headers.
  const char* shown = attachment->mail_name_len > 0 ? attachment->mail_name : attachment->file;
  int32_t shown_len = attachment->mail_name_len > 0 ? attachment->mail_name_len : attachment->file_len;
  rc = send_header(session, "--", session->boundary, session->boundary_len, "\r\n");
  if (rc == 0) {
    rc = send_header(session, "Content-Type: ", attachment->content_type,
                     attachment->content_type_len, ";\r\n");
  }
  if (rc == 0 && textual) {
    rc = name_len > 0 ? send_header(session, "      charset=", attachment->charset, name_len, ";\r\n")
                      : send_header(session, "      charset=", "\"iso-8859-1\"", 12, ";\r\n");
  }
  if (rc == 0) rc = send_header(session, "      name=\"", shown, shown_len, "\"\r\n");
  if (rc == 0) rc = send_header(session, "Content-Transfer-Encoding: ", transfer, wzstlen(transfer), "\r\n");
  if (rc == 0) rc = send_header(session, "Content-Disposition: attachment;", nullptr, 0, "\r\n");
  if (rc == 0) rc = send_header(session, "      filename=\"", shown, shown_len, "\"\r\n");
  if (rc == 0) rc = send_header(session, "", nullptr, 0, "\r\n");
  if (rc == 0) rc = look_for_reply(session);
  if (rc != 0) return rc;

  // The body of the part, a record at a time.
  PartWriter writer(session, mode);
  rc = writer.prepare(chosen, target);
  if (rc != 0) return rc;
  AttachedFile file;
  rc = file.open(attachment, textual, input_conversion);
  if (rc != 0) return rc;
  for (;;) {
    char* record = nullptr;
    int32_t length = 0;
    Status read_rc = file.read(&record, &length);
    if (end_of_file(read_rc)) break;
    rc = writer.send_record(record, length);
    if (rc != 0) return rc;
    if (read_rc < 0) return read_rc;
  }
  rc = writer.finish();
  if (rc != 0) return rc;
  rc = send_header(session, "", nullptr, 0, "\r\n");
  file.close();
  return rc;
}

}  // namespace

void smtp_scan_text_parts(Attachment* first, TextSink sink, void* context) {
  for (Attachment* attachment = first; attachment != nullptr; attachment = attachment->next) {
    // A part that cannot be planned or opened is reported when its turn comes.
    PartPlan plan;
    if (plan_part(attachment, &plan) != 0) continue;
    if (plan.mode != PartMode::raw_text) continue;  // base64 lines hold no "-"
    AttachedFile file;
    if (file.open(attachment, true, plan.input_conversion, true) != 0) continue;
    for (;;) {
      char* record = nullptr;
      int32_t length = 0;
      Status rc = file.read(&record, &length);
      if (end_of_file(rc)) break;
      sink(context, record, length);
      if (rc < 0) break;  // the part itself reports the read
    }
  }
}

Status vxe_process_attach(Attachment* first, SmtpSession* session) {
  for (Attachment* attachment = first; attachment != nullptr; attachment = attachment->next) {
    Status rc = send_part(attachment, session);
    if (rc != 0) return rc;
  }
  Status rc = send_header(session, "--", session->boundary, session->boundary_len, "--\r\n");
  if (rc != 0) return rc;
  return look_for_reply(session);
}

}  // namespace qor
