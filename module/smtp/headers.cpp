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
#include "smtp/address_header.h"
#include "smtp/content_io.h"
#include "smtp/encoded_words.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int32_t SUBJECT_PIECE = 64;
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

// Encoded subject: one encoded word a line, each a whole number of characters (see
// encoded_words.h for the charset the words carry); the first shares its line with the field
// name, and a line holding encoded words stays within 76 columns.
Status send_encoded_subject(MessageBuffer* buffer, SmtpSession* session, const char* subject,
                            int32_t n) {
  EncodedWords words;
  Status rc = words.prepare(buffer);
  if (rc != 0) return rc;
  char word[SMTP_LINE_SIZE];
  char text[SMTP_LINE_SIZE];
  bool first = true;
  for (int32_t pos = 0; pos < n; first = false) {
    constexpr int32_t kEncodedLine = 76;
    int32_t word_len =
        words.next_word(subject, n, &pos, word, first ? kEncodedLine - 9 : ENCODED_WORD_LIMIT);
    if (word_len < 0) return word_len;
    int32_t len = first ? put_text(text, "Subject: ", 9) : put_text(text, " ", 1);
    if (len + word_len + 2 > SMTP_LINE_SIZE) return RC_TOOLONG;
    len += put_text(text + len, word, word_len);
    rc = send_protocol_text(session, text, len);
    if (rc != 0) return rc;
  }
  return 0;
}

Status send_subject(MessageBuffer* buffer, SmtpSession* session) {
  const char* subject = buffer->fields.subject;
  if (subject == nullptr) return 0;
  int32_t n = wzstlen(subject);
  // Without a charset in the header lines a subject goes out as it stands, unless it holds
  // bytes a header line may not carry or text a reader would take for an encoded word.
  if (buffer->charset_len == 0 && !needs_encoded_words(subject, n)) {
    return send_plain_subject(session, subject, n);
  }
  if (n == 0) return 0;
  return send_encoded_subject(buffer, session, subject, n);
}

// The address part of the first address of `text` (a private copy is scanned, since the
// scanner may edit it).
Status address_part(const char* text, char* address, int32_t* address_len) {
  char copy[IDENTITY_SIZE + 1];
  int32_t n = wzstlen(text);
  if (n > IDENTITY_SIZE) n = IDENTITY_SIZE;
  copy_bytes(copy, text, static_cast<size_t>(n));
  copy[n] = 0;
  char* cursor = copy;
  int32_t remaining = n;
  *address_len = IDENTITY_SIZE;
  return vxe_get_address(&cursor, &remaining, address, address_len);
}

// "Message-ID: <time.pid.random@domain>", the domain that of the default identity.
Status send_message_id(SmtpSession* session) {
  char unique[64] = {};
  Status rc = host::wzuniqid(unique, static_cast<int32_t>(sizeof unique));
  if (rc != 0) return rc;
  unique[sizeof unique - 1] = 0;
  char text[SMTP_LINE_SIZE];
  int32_t n = put_text(text, "Message-ID: <", 13);
  n += put_text(text + n, unique, wzstlen(unique));
  text[n++] = '@';
  n += put_text(text + n, session->local_domain, session->local_domain_len);
  text[n++] = '>';
  return send_protocol_text(session, text, n);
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
  rc = send_address_header(buffer, session, "From: ", from, true, false);
  if (rc != 0) return rc;

  // Sender: the SENDER value, or the default identity when an explicit From names another.
  if (buffer->fields.sender != nullptr) {
    if (wzstlen(buffer->fields.sender) > SENDER_LIMIT) return RC_EMAILSYS;
    rc = send_address_header(buffer, session, "Sender: ", buffer->fields.sender, true, false);
    if (rc != 0) return rc;
  } else if (explicit_from) {
    char from_address[IDENTITY_SIZE + 1] = {};
    char identity_address[IDENTITY_SIZE + 1] = {};
    int32_t from_address_len = 0, identity_address_len = 0;
    rc = address_part(from, from_address, &from_address_len);
    if (rc != 0) return rc;
    rc = address_part(identity, identity_address, &identity_address_len);
    if (rc != 0) return rc;
    if (wzsteqn(from_address, from_address_len, identity_address, identity_address_len) == 0) {
      rc = send_address_header(buffer, session, "Sender: ", identity, true, false);
      if (rc != 0) return rc;
    }
  }

  if (buffer->fields.replyto != nullptr) {
    rc = send_address_header(buffer, session, "Reply-To: ", buffer->fields.replyto, false, false);
    if (rc != 0) return rc;
  }
  const char* to = buffer->fields.to != nullptr ? buffer->fields.to : "";
  rc = send_address_header(buffer, session, "To: ", to, false, false);
  if (rc != 0) return rc;
  if (buffer->fields.cc != nullptr) {
    rc = send_address_header(buffer, session, "Cc: ", buffer->fields.cc, false, true);
    if (rc != 0) return rc;
  }
  return send_message_id(session);
}

}  // namespace qor
