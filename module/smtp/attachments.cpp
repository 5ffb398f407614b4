// The attachment parts of a multipart message: vxe_process_attach sends every attachment as one
// body part (delimiter, part headers, the file's content) and then the closing delimiter.
//
// A part of a textual type goes out as lines of text ("7bit" when the output is the protocol
// encoding and every byte of the file is below 128, "8bit" otherwise) or, for an output encoding
// with a conversion target from 1 to 25 other than 12, as one base64 stream of its converted
// lines with their CR LF; a part of any other type as one base64 stream of the file's bytes. A
// text part that lines cannot carry unchanged (a NUL, a CR that is not part of a CR LF, a line
// over 998 bytes) goes as that base64 stream of its lines too, so that the reader decodes
// exactly the file's text. The name goes out as part_names.h says.
//
// A text part sends exactly the records the reading before the connection found (part_scan.h):
// a file that grew since sends none of its growth, and one that no longer holds those records
// (changed, or cut short) ends the delivery before the message is complete, after message
// 683/40, so that the server discards it; a changed record that would bring a delimiter of the
// boundary is not sent at all. Files are read a record at a time through the host's
// file services and never held whole; the file reference is given back after each part. After
// the headers, after every wire line and at the end the writer looks for a reply that has
// already arrived; a failure reply stops it.
//
// Returns 0, or the status of the failing step: an encoding lookup, RC_BADVALUE for a charset
// name too long, an input encoding the host cannot convert or a file that changed, the assign
// or open of a file (the open after message 683/15), a read that fails before the end of the
// file, a send, or a failure reply.
#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/attached_file.h"
#include "smtp/content_io.h"
#include "smtp/extensions.h"
#include "smtp/content_type.h"
#include "smtp/part_names.h"
#include "smtp/part_scan.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr int32_t WIRE_LINE_LIMIT = 998;
constexpr int32_t LINE_ROOM = SMTP_LINE_SIZE - 2;
constexpr int32_t MSG_FILE_CHANGED = 40;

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
  PartWriter(SmtpSession* session, PartMode mode)
      : session_(session), mode_(mode), stream_(session), gathered_(session) {}

  Status prepare(int32_t encoding, int32_t target) { return converter_.prepare(encoding, target); }

  // `continues`: the record is a piece of a line that the next record goes on with.
  Status send_record(const char* record, int32_t length, bool continues) {
    if (mode_ == PartMode::base64_binary) return stream_.add(record, length);
    int32_t pos = 0;
    do {
      // Lines of text break at every CR or LF a record holds; base64 keeps a lone CR.
      Segment segment = mode_ == PartMode::base64_text ? next_stream_segment(record, length, &pos)
                                                        : next_segment(record, length, &pos);
      bool line_end = segment.broken || !continues;
      Status rc = send_segment(segment, line_end);
      if (rc != 0) return rc;
    } while (pos < length);
    return 0;
  }

  Status finish() {
    Status rc = gathered_.send();
    return rc != 0 ? rc : stream_.finish();
  }

 private:
  // A wire line of text: its dot when it begins with one, the converted bytes and CR LF. The
  // part's first WireBlock::kSize bytes go line by line with a look after each; the lines after
  // those are gathered in a WireBlock (the same bytes, a send and a look a block).
  Status send_text_line(bool dot, const char* bytes, int32_t n) {
    bool gathered = false;
    Status rc = gathered_.gathering(&gathered);
    if (rc != 0) return rc;
    if (gathered) return gathered_.add_line(dot, bytes, n);
    rc = dot ? send_wire_bytes(session_, ".", 1, false) : 0;
    if (rc == 0) rc = send_wire_bytes(session_, bytes, n, true);
    if (rc == 0) rc = look_for_reply(session_);
    gathered_.sent_alone((dot ? 1 : 0) + n + 2);
    return rc;
  }

  Status send_segment(const Segment& segment, bool line_end) {
    int32_t pos = 0;
    do {
      const char* text = segment.text + pos;
      int32_t piece = character_span(text, segment.length - pos, WIRE_LINE_LIMIT);
      int32_t converted = converter_.convert(text, piece);
      while (converted > LINE_ROOM && piece > 1 && mode_ == PartMode::raw_text) {
        int32_t smaller = static_cast<int32_t>(static_cast<int64_t>(piece) * LINE_ROOM / converted);
        piece = character_span(text, piece, smaller < piece ? (smaller > 0 ? smaller : 1) : piece - 1);
        converted = converter_.convert(text, piece);
      }
      if (converted < 0) return converted;
      pos += piece;
      Status rc = 0;
      if (mode_ == PartMode::base64_text) {
        // The pieces of one line join in the stream: the decoded line is whole.
        rc = stream_.add(converter_.data(), converted);
        if (rc == 0 && pos >= segment.length && line_end) rc = stream_.add("\r\n", 2);
      } else {
        rc = send_text_line(piece > 0 && text[0] == '.', converter_.data(), converted);
      }
      if (rc != 0) return rc;
    } while (pos < segment.length);
    return 0;
  }

  SmtpSession* session_;
  PartMode mode_;
  OutputConverter converter_;
  Base64Stream stream_;
  WireBlock gathered_;
};

Status file_changed(const Attachment* attachment) {
  host::xpmrlog(current_host_context(), MSG_GROUP_MODULE, MSG_FILE_CHANGED, attachment->file_len,
                attachment->file);
  return RC_BADVALUE;
}

// Sends the records the reading found, and nothing after them; the file must still hold them.
// The hash tells a changed file at the end of the part; a record that brings a delimiter of the
// plain boundary, which the reading did not find, is a changed file before it is sent, however
// the change hashes.
Status send_text_records(Attachment* attachment, AttachedFile* file, PartWriter* writer,
                         const SmtpSession* session) {
  const bool plain_boundary = session->boundary_len == 8;  // NEXTPART: the text did not hold it
  BoundaryScan delimiters;
  RecordHash hash;
  for (int64_t n = 0; n < attachment->scan_records; ++n) {
    char* record = nullptr;
    int32_t length = 0;
    bool continues = false;
    Status read_rc = file->read(&record, &length, &continues);
    if (end_of_file(read_rc)) return file_changed(attachment);
    if (read_rc < 0) return read_rc;
    // The last record may have grown since (a line still being written): its first bytes only.
    if (n + 1 == attachment->scan_records && length > attachment->scan_last_length) {
      length = attachment->scan_last_length;
      continues = false;
    }
    hash.add(record, length, continues);
    if (plain_boundary) {
      delimiters.feed(record, length);
      if (delimiters.holds_base()) return file_changed(attachment);
    }
    Status rc = writer->send_record(record, length, continues);
    if (rc != 0) return rc;
  }
  return hash.value() == attachment->scan_hash ? 0 : file_changed(attachment);
}

Status send_binary_records(AttachedFile* file, PartWriter* writer) {
  for (;;) {
    char* record = nullptr;
    int32_t length = 0;
    bool continues = false;
    Status read_rc = file->read(&record, &length, &continues);
    if (end_of_file(read_rc)) return 0;
    Status rc = writer->send_record(record, length, false);
    if (rc != 0) return rc;
    if (read_rc < 0) return read_rc;
  }
}

Status send_part(Attachment* attachment, SmtpSession* session) {
  PartPlan plan;
  Status rc = plan_part(attachment, &plan);
  if (rc != 0) return rc;
  if ((attachment->scan_state & SCAN_DONE) == 0) {  // a caller that did not read it before
    rc = smtp_scan_part(attachment, plan, nullptr);
    if (rc != 0) return rc;
  }
  // UTF-16 or UTF-32 text (part_scan.h) goes as base64 of its bytes under its own charset.
  const bool as_bytes = plan.textual && (attachment->scan_state & SCAN_AS_BYTES) != 0;
  PartMode mode = as_bytes ? PartMode::base64_binary : plan.mode;
  if (mode == PartMode::raw_text && (attachment->scan_state & SCAN_PLAIN_SAFE) == 0) {
    mode = PartMode::base64_text;
  }
  // 8-bit text to a server that answered EHLO without 8BITMIME goes as base64 (see body.cpp).
  if (mode == PartMode::raw_text && smtp_seven_bit_only(session) &&
      ((attachment->scan_state & SCAN_ASCII) == 0 || plan.target != PROTOCOL_ENCODING)) {
    mode = PartMode::base64_text;
  }
  const char* transfer = mode != PartMode::raw_text                      ? "base64"
                         : plan.target == PROTOCOL_ENCODING &&
                                   (attachment->scan_state & SCAN_ASCII) != 0 ? "7bit"
                                                                              : "8bit";

  // Delimiter and part headers.
  const char* shown = attachment->mail_name_len > 0 ? attachment->mail_name : attachment->file;
  int32_t shown_len = attachment->mail_name_len > 0 ? attachment->mail_name_len : attachment->file_len;
  rc = send_header(session, "--", session->boundary, session->boundary_len, "\r\n");
  if (rc == 0) {
    rc = send_header(session, "Content-Type: ", attachment->content_type,
                     attachment->content_type_len, ";\r\n");
  }
  bool named = content_type_shape(attachment->content_type, attachment->content_type_len).charset != nullptr;
  if (rc == 0 && as_bytes && !named) {
    rc = (attachment->scan_state & SCAN_WIDE32) != 0
             ? send_header(session, "      charset=", "\"utf-32\"", 8, ";\r\n")
             : send_header(session, "      charset=", "\"utf-16\"", 8, ";\r\n");
  } else if (rc == 0 && plan.textual && !named) {
    rc = plan.name_len > 0
             ? send_header(session, "      charset=", attachment->charset, plan.name_len, ";\r\n")
             : send_header(session, "      charset=", "\"iso-8859-1\"", 12, ";\r\n");
  }
  if (rc == 0) rc = send_name_parameter(session, NameParameter::content_type_name, shown, shown_len);
  if (rc == 0) rc = send_header(session, "Content-Transfer-Encoding: ", transfer, wzstlen(transfer), "\r\n");
  if (rc == 0) rc = send_header(session, "Content-Disposition: attachment;", nullptr, 0, "\r\n");
  if (rc == 0) {
    rc = send_name_parameter(session, NameParameter::disposition_filename, shown, shown_len);
  }
  if (rc == 0) rc = send_header(session, "", nullptr, 0, "\r\n");
  if (rc == 0) rc = look_for_reply(session);
  if (rc != 0) return rc;

  // The body of the part, a record at a time.
  PartWriter writer(session, mode);
  rc = writer.prepare(plan.chosen, plan.target);
  if (rc != 0) return rc;
  AttachedFile file;
  const bool as_lines = plan.textual && !as_bytes;
  rc = file.open(attachment, as_lines, plan.input_conversion);
  if (rc != 0) return rc;
  rc = as_lines ? send_text_records(attachment, &file, &writer, session)
                : send_binary_records(&file, &writer);
  if (rc != 0) return rc;
  rc = writer.finish();
  if (rc != 0) return rc;
  rc = send_header(session, "", nullptr, 0, "\r\n");
  file.close();
  return rc;
}

}  // namespace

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
