// The reading of the attachments before the connection. See part_scan.h.
#include "smtp/part_scan.h"

#include "frame/services.h"
#include "smtp/content_io.h"
#include "smtp/content_type.h"
#include "smtp/output_fidelity.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr int32_t WIRE_LINE_LIMIT = 998;
constexpr char BINARY_TYPE[] = "application/octet-stream";

// The scan flags of a file whose first bytes are the byte order mark of UTF-16 or UTF-32 (either
// order), else 0: text whose line feeds are two or four bytes wide, which no line of the wire can
// carry as lines. FF FE 00 00 is taken for UTF-32 (UTF-16 text does not begin with a NUL).
int32_t wide_mark_flags(const char* text, int32_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  if (n >= 4 && ((b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) ||
                 (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF))) {
    return SCAN_WIDE_TEXT | SCAN_WIDE32;
  }
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    return SCAN_WIDE_TEXT;
  }
  return 0;
}

// Whether the segments of a record fit one wire line each: by their length when the part's
// text goes out unchanged, else by their converted length (a conversion may widen the text).
bool fits_lines(const char* record, int32_t length, OutputConverter* widening) {
  int32_t pos = 0;
  while (pos < length) {
    Segment segment = next_segment(record, length, &pos);
    if (segment.length > WIRE_LINE_LIMIT) return false;
    if (widening == nullptr || segment.length * 4 <= WIRE_LINE_LIMIT) continue;
    int32_t converted = widening->convert(segment.text, segment.length);
    if (converted < 0 || converted > WIRE_LINE_LIMIT) return false;
  }
  return true;
}

}  // namespace

Status smtp_scan_part(Attachment* attachment, const PartPlan& plan, BoundaryScan* scan) {
  attachment->scan_state = 0;
  attachment->scan_records = 0;
  attachment->scan_last_length = 0;
  attachment->scan_hash = 0;
  AttachedFile file;
  Status rc = file.open(attachment, plan.textual, plan.input_conversion, false, true);
  if (rc != 0) return rc;
  if (!plan.textual) {  // sent as base64 of its bytes, read once when it is sent
    attachment->scan_state = SCAN_DONE;
    return 0;
  }
  OutputConverter converter;
  bool same_text = session_is_utf8() && plan.target == PROTOCOL_ENCODING;
  if (!same_text) {
    rc = converter.prepare(plan.chosen, plan.target);
    if (rc != 0) return rc;
  }
  RecordHash hash;
  bool ascii = true;
  bool plain_safe = true;
  bool whole = true;  // every character has a form in the part's encoding (and was read as one)
  const bool bad_input_shows =
      attachment->encoding_id != 0 && replacement_marks_bad_input(attachment->encoding_id);
  bool nul = false;
  int32_t wide = 0;
  for (;;) {
    char* record = nullptr;
    int32_t length = 0;
    bool continues = false;
    Status read_rc = file.read(&record, &length, &continues);
    if (end_of_file(read_rc)) break;
    if (read_rc < 0) return read_rc;
    if (++attachment->scan_records == 1) wide = wide_mark_flags(record, length);
    attachment->scan_last_length = length;
    hash.add(record, length, continues);
    if (scan != nullptr) scan->feed(record, length);
    if (ascii && !all_ascii(record, length)) ascii = false;
    if (!nul && holds_nul(record, length)) nul = true;
    if (plain_safe && (continues || holds_nul(record, length) || holds_lone_cr(record, length) ||
                       !fits_lines(record, length, same_text ? nullptr : &converter))) {
      plain_safe = false;
    }
    if (whole && bad_input_shows && holds_replacement(record, length)) whole = false;
    if (whole && !same_text) {
      whole = converts_whole(&converter, plan.chosen, plan.target, record, length);
    }
  }
  if (!whole) {
    host::wrmksub(2, nullptr, 0, "ATTACH", 6);
    return RC_BADVALUE;
  }
  attachment->scan_hash = hash.value();
  attachment->scan_state = SCAN_DONE | (ascii ? SCAN_ASCII : 0) |
                           (plain_safe ? SCAN_PLAIN_SAFE : 0) | (nul ? SCAN_HOLDS_NUL : 0) |
                           wide;
  return 0;
}

Status smtp_prepare_parts(MessageBuffer* buffer, SmtpSession* session) {
  if (buffer->fields.attach == nullptr) return 0;
  BoundaryScan scan;
  for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    scan.feed(line->text, line->length);
  }
  for (Attachment* attachment = buffer->attachments; attachment != nullptr;
       attachment = attachment->next) {
    PartPlan plan;
    Status rc = plan_part(attachment, &plan);
    if (rc != 0) return rc;
    // A charset in the part's type names the text the part sends: it must be the part's own.
    ContentTypeShape shape = content_type_shape(attachment->content_type, attachment->content_type_len);
    const char* own = attachment->charset_len > 0 ? attachment->charset : "iso-8859-1";
    int32_t own_len = attachment->charset_len > 0 ? attachment->charset_len : 10;
    if (plan.textual && shape.charset != nullptr &&
        !same_charset(shape.charset, shape.charset_len, own, own_len)) {
      host::wrmksub(2, nullptr, 0, "ATTACH", 6);
      return RC_BADVALUE;
    }
    rc = smtp_scan_part(attachment, plan, &scan);
    if (rc != 0) return rc;
    // A file of no known type (or none of its own) with a NUL byte, for which no encoding was
    // named, is no text: sent as text/plain, every LF of it would reach the reader as CR LF. It
    // goes as application/octet-stream, byte for byte. A file in UTF-16 or UTF-32 (a byte order
    // mark first), no encoding named, is text that no encoding of the host reads: sent as lines,
    // its wide line feeds would be cut. Typed by its name alone (and not taken for a file of no
    // known type by a NUL), it keeps that type and goes as its bytes, labelled utf-16 or utf-32;
    // typed as text by TYPE=, it is refused.
    const bool no_encoding = attachment->encoding_id == 0 && attachment->outencoding_id == 0;
    const int32_t wide = attachment->scan_state & (SCAN_WIDE_TEXT | SCAN_WIDE32);
    if (no_encoding && wide != 0 && plan.textual && !plan.type_from_name) {
      host::wrmksub(2, nullptr, 0, "ATTACH", 6);
      return RC_BADVALUE;
    }
    if (no_encoding && plan.type_guessed && (attachment->scan_state & SCAN_HOLDS_NUL) != 0) {
      copy_bytes(attachment->content_type, BINARY_TYPE, sizeof BINARY_TYPE);
      attachment->content_type_len = static_cast<int32_t>(sizeof BINARY_TYPE) - 1;
      attachment->scan_state = SCAN_DONE;
    } else if (no_encoding && wide != 0 && plan.type_from_name) {
      attachment->scan_state = SCAN_DONE | SCAN_AS_BYTES | wide;
    }
  }
  smtp_set_boundary(scan, session);
  return 0;
}

}  // namespace qor
