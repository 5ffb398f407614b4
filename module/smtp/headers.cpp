// The header block of one message: vxe_add_header writes Date, Subject, From, Sender, Reply-To,
// To and Cc, in this order, each as soon as it is composed; the session writes the MIME lines
// and the empty line after them.
//
// A subject goes out as plain text when the header lines carry no charset name, folded only at
// blanks it holds so that unfolding gives it back unchanged; otherwise as RFC 2047 encoded words
// of the "B" kind, one word a line, each word a whole number of characters. Address lists are
// folded between addresses before a line passes 998 characters.
//
// Returns 0 when every line was sent; otherwise the status of the failing step (a send, the host
// name, the user name, an address, RC_NOMEM, RC_EMAILSYS for a sender of more than 255 bytes,
// RC_TOOLONG for a value that does not fit one line).
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/content_io.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int32_t SUBJECT_PIECE = 64;
constexpr int32_t ENCODED_WORD_LIMIT = 73;
constexpr int32_t IDENTITY_SIZE = 256;
constexpr int32_t IDENTITY_ROOM = 192;
constexpr int32_t SENDER_LIMIT = 255;

// Appends the decimal value, with a "0" in front of values of 9 or less.
int32_t put_two_digits(char* out, int32_t value) {
  int32_t n = 0;
  if (value <= 9) out[n++] = '0';
  return n + wzcichr(value, out + n);
}

int32_t put_text(char* out, const char* text, int32_t n) {
  copy_bytes(out, text, static_cast<size_t>(n));
  return n;
}

Status send_date(SmtpSession* session) {
  int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
  double seconds = 0, offset = 0;
  host::wzdate(&month, &day, &year);
  host::wztime(&hour, &minute, &seconds);
  host::wzdtgmt(&offset);
  if (month < 1 || month > 12) month = 1;

  char text[64];
  int32_t n = put_text(text, "Date: ", 6);
  n += put_two_digits(text + n, day);
  text[n++] = ' ';
  n += put_text(text + n, kMonths[month - 1], 3);
  text[n++] = ' ';
  n += put_two_digits(text + n, year);
  text[n++] = ' ';
  n += put_two_digits(text + n, hour);
  text[n++] = ':';
  n += put_two_digits(text + n, minute);
  text[n++] = ':';
  if (seconds < 10.0) text[n++] = '0';
  n += host::wzfmif(seconds, text + n);
  text[n++] = ' ';
  text[n++] = offset > 0 ? '+' : '-';
  int32_t whole = static_cast<int32_t>(offset < 0 ? -offset : offset);
  int32_t zone = (whole / 3600) * 100 + (whole % 3600) / 60;
  for (int32_t divisor = 1000; divisor >= 1; divisor /= 10) {
    text[n++] = static_cast<char>('0' + (zone / divisor) % 10);
  }
  return send_protocol_text(session, text, n);
}

// "label" followed by the value, as one line.
Status send_labelled(SmtpSession* session, const char* label, int32_t label_len, const char* value,
                     int32_t value_len) {
  if (label_len + value_len + 2 > SMTP_LINE_SIZE) return RC_TOOLONG;
  char text[SMTP_LINE_SIZE];
  copy_bytes(text, label, static_cast<size_t>(label_len));
  if (value_len > 0) copy_bytes(text + label_len, value, static_cast<size_t>(value_len));
  return send_protocol_text(session, text, label_len + value_len);
}

bool holds_text(const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (!is_blank(text[i])) return true;
  }
  return false;
}

// Plain subject: pieces of up to 64 bytes, each further line beginning with a blank that the
// subject holds; a piece without a blank runs on to the next blank.
Status send_plain_subject(SmtpSession* session, const char* subject, int32_t n) {
  char text[SMTP_LINE_SIZE];
  int32_t pos = 0;
  bool first = true;
  do {
    int32_t rest = n - pos;
    int32_t piece = rest;
    if (rest > SUBJECT_PIECE) {
      piece = 0;
      if (is_blank(subject[pos + SUBJECT_PIECE])) piece = SUBJECT_PIECE;
      for (int32_t i = pos + SUBJECT_PIECE - 1; piece == 0 && i > pos; --i) {
        if (is_blank(subject[i])) piece = i - pos;
      }
      for (int32_t i = pos + SUBJECT_PIECE + 1; piece == 0 && i < n; ++i) {
        if (is_blank(subject[i])) piece = i - pos;
      }
      if (piece == 0 || !holds_text(subject + pos + piece, rest - piece)) piece = rest;
    }
    int32_t len = 0;
    if (first) len = put_text(text, "Subject: ", 9);
    if (len + piece + 2 > SMTP_LINE_SIZE) return RC_TOOLONG;
    len += put_text(text + len, subject + pos, piece);
    Status rc = send_protocol_text(session, text, len);
    if (rc != 0) return rc;
    pos += piece;
    first = false;
  } while (pos < n);
  return 0;
}

// Encoded subject: the subject is taken a whole number of characters at a time, as many as fit
// one encoded word once converted to the output encoding; each word stands on its own line.
Status send_encoded_subject(MessageBuffer* buffer, SmtpSession* session, const char* subject,
                            int32_t n) {
  int32_t unused = 0, target = 0;
  host::wzsxce2(buffer->encoding, &unused, &target);
  OutputConverter converter;
  Status rc = converter.prepare(buffer->encoding, target);
  if (rc != 0) return rc;
  HostBlock base64(HostBlock::From::heap, SMTP_LINE_SIZE);
  if (!base64) return RC_NOMEM;

  const int32_t charset_len = buffer->charset_len;
  const int32_t word_bytes = ((ENCODED_WORD_LIMIT - 7 - charset_len) / 4) * 3;
  if (word_bytes <= 0) return RC_BADVALUE;
  char text[SMTP_LINE_SIZE];
  int32_t pos = 0;
  bool first = true;
  while (pos < n) {
    // Grow the chunk a character at a time while its converted form fits the word; a single
    // character too large for a word goes alone.
    int32_t chunk = 0;
    while (pos + chunk < n) {
      int32_t next = chunk + character_span(subject + pos + chunk, n - pos - chunk, 1);
      int32_t size = converter.convert(subject + pos, next);
      if (size < 0) return size;
      if (size > word_bytes && chunk > 0) break;
      chunk = next;
      if (size > word_bytes) break;
    }
    int32_t converted = converter.convert(subject + pos, chunk);
    if (converted < 0) return converted;
    int32_t base64_len = 0;
    if (encode_base64(reinterpret_cast<const unsigned char*>(converter.data()), converted,
                      base64.chars(), SMTP_LINE_SIZE, &base64_len, 0) != 0) {
      return RC_NOMEM;
    }
    int32_t len = first ? put_text(text, "Subject: ", 9) : put_text(text, " ", 1);
    len += put_text(text + len, "=?", 2);
    len += put_text(text + len, buffer->charset, charset_len);
    len += put_text(text + len, "?B?", 3);
    len += put_text(text + len, base64.chars(), base64_len);
    len += put_text(text + len, "?=", 2);
    rc = send_protocol_text(session, text, len);
    if (rc != 0) return rc;
    pos += chunk;
    first = false;
  }
  return 0;
}

Status send_subject(MessageBuffer* buffer, SmtpSession* session) {
  const char* subject = buffer->fields.subject;
  if (subject == nullptr) return 0;
  int32_t n = wzstlen(subject);
  if (buffer->charset_len == 0) return send_plain_subject(session, subject, n);
  if (n == 0) return 0;
  return send_encoded_subject(buffer, session, subject, n);
}

// The bytes a token takes on the wire, once converted to the protocol encoding: in a
// single-byte session a letter can take two.
int32_t wire_length(const char* token, int32_t n) {
  char converted[ADDRESS_TOKEN_SIZE * 4];
  if (n <= 0) return 0;
  int32_t length = host::wzsxcvt(token, n, converted, static_cast<int32_t>(sizeof converted), -1,
                                 PROTOCOL_ENCODING, 0);
  return length < n ? n : length;
}

// Label, then every token of the list joined by ", ", folded before the line passes 998
// characters. The first token's failure ends the header as the caller decides; a later one
// ends the list.
Status send_address_list(SmtpSession* session, const char* label, char* list, bool empty_allowed) {
  int32_t label_len = wzstlen(label);
  Status rc = send_protocol_text(session, label, label_len, "", 0);
  if (rc != 0) return rc;
  char* cursor = list;
  int32_t remaining = wzstlen(list);
  char token[ADDRESS_TOKEN_SIZE];
  int32_t token_len = ADDRESS_TOKEN_SIZE;
  rc = vxe_get_token(&cursor, &remaining, token, &token_len);
  if (rc != 0) {
    if (empty_allowed && status_is(rc, RC_ENDLIST)) return send_protocol_text(session, "", 0);
    return rc;
  }
  int32_t line_len = label_len;  // bytes of the current wire line so far
  bool first = true;
  while (rc == 0) {
    char piece[ADDRESS_TOKEN_SIZE + 4];
    int32_t n = 0;
    const char* ending = "";
    int32_t ending_len = 0;
    if (token_len < 0) token_len = 0;
    if (token_len > ADDRESS_TOKEN_SIZE) token_len = ADDRESS_TOKEN_SIZE;
    if (!first && line_len + 2 + wire_length(token, token_len) > HEADER_LINE_LIMIT) {
      ending = ",\r\n";
      ending_len = 3;
      line_len = 0;
      rc = send_protocol_text(session, "", 0, ending, ending_len);
      if (rc != 0) return rc;
      piece[n++] = ' ';
    } else if (!first) {
      piece[n++] = ',';
      piece[n++] = ' ';
    }
    copy_bytes(piece + n, token, static_cast<size_t>(token_len));
    n += token_len;
    rc = send_protocol_text(session, piece, n, "", 0);
    if (rc != 0) return rc;
    line_len += session->line_len;  // what the piece took once converted
    first = false;
    token_len = ADDRESS_TOKEN_SIZE;
    rc = vxe_get_token(&cursor, &remaining, token, &token_len);
  }
  return send_protocol_text(session, "", 0);
}

// The address part of `text` (a private copy is scanned, since the scanner may edit it).
Status address_part(const char* text, int32_t n, char* address, int32_t* address_len) {
  char copy[IDENTITY_SIZE + 1];
  if (n > IDENTITY_SIZE) n = IDENTITY_SIZE;
  copy_bytes(copy, text, static_cast<size_t>(n));
  copy[n] = 0;
  char* cursor = copy;
  int32_t remaining = n;
  *address_len = IDENTITY_SIZE;
  return vxe_get_address(&cursor, &remaining, address, address_len);
}

}  // namespace

Status vxe_add_header(MessageBuffer* buffer, SmtpSession* session) {
  Status rc = send_date(session);
  if (rc == 0) rc = send_subject(buffer, session);
  if (rc != 0) return rc;

  // The default identity, for the From value of last resort and the Sender decision.
  rc = smtp_local_domain(session);
  if (rc != 0) return rc;
  char identity[IDENTITY_SIZE] = {};
  int32_t identity_len = IDENTITY_ROOM;
  rc = vxe_get_username(session->local_domain, identity, &identity_len);
  if (rc != 0) return rc;
  if (identity_len < 0 || identity_len >= IDENTITY_SIZE) identity_len = 0;
  identity[identity_len] = 0;

  // From: the FROM value, else EMAILID, else the default identity.
  const char* from = buffer->fields.from != nullptr ? buffer->fields.from : buffer->fields.emailid;
  bool explicit_from = from != nullptr;
  if (!explicit_from) from = identity;
  int32_t from_len = wzstlen(from);
  HostBlock from_copy(HostBlock::From::heap, static_cast<uint32_t>(from_len + 1));
  if (!from_copy) return RC_NOMEM;
  copy_bytes(from_copy.chars(), from, static_cast<size_t>(from_len));
  if (from_len > 0 && (from[0] == '\'' || from[0] == '"')) {
    from_len = wzstrpq(from_copy.chars(), from_len);
  }
  rc = send_labelled(session, "From: ", 6, from_copy.chars(), from_len);
  if (rc != 0) return rc;

  // Sender: the SENDER value, or the default identity when an explicit From names another.
  if (explicit_from || buffer->fields.sender != nullptr) {
    char sender[IDENTITY_SIZE] = {};
    int32_t sender_len = 0;
    bool write_sender = true;
    if (buffer->fields.sender != nullptr) {
      sender_len = wzstlen(buffer->fields.sender);
      if (sender_len > SENDER_LIMIT) return RC_EMAILSYS;
      copy_bytes(sender, buffer->fields.sender, static_cast<size_t>(sender_len));
    } else {
      char from_address[IDENTITY_SIZE + 1] = {};
      char identity_address[IDENTITY_SIZE + 1] = {};
      int32_t from_address_len = 0, identity_address_len = 0;
      rc = address_part(from_copy.chars(), from_len, from_address, &from_address_len);
      if (rc != 0) return rc;
      rc = address_part(identity, identity_len, identity_address, &identity_address_len);
      if (rc != 0) return rc;
      write_sender = wzsteqn(from_address, from_address_len, identity_address,
                             identity_address_len) == 0;
      copy_bytes(sender, identity, static_cast<size_t>(identity_len));
      sender_len = identity_len;
    }
    if (write_sender) {
      if (sender_len > 0 && (sender[0] == '\'' || sender[0] == '"')) {
        sender_len = wzstrpq(sender, sender_len);
      }
      rc = send_labelled(session, "Sender: ", 8, sender, sender_len);
      if (rc != 0) return rc;
    }
  }

  if (buffer->fields.replyto != nullptr) {
    rc = send_address_list(session, "Reply-To: ", buffer->fields.replyto, false);
    if (rc != 0) return rc;
  }
  char no_list[1] = {0};
  char* to = buffer->fields.to != nullptr ? buffer->fields.to : no_list;
  rc = send_address_list(session, "To: ", to, false);
  if (rc != 0) return rc;
  if (buffer->fields.cc != nullptr) {
    rc = send_address_list(session, "Cc: ", buffer->fields.cc, true);
  }
  return rc;
}

}  // namespace qor
