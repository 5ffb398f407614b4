// The name parameters of an attachment's part. See part_names.h.
#include "smtp/part_names.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/content_io.h"
#include "util/util.h"

namespace qor::smtp_content {

namespace {

constexpr char kIndent[] = "      ";
// Must equal the count of blanks in kIndent, since the copy goes by this length and leaves out the
// terminating NUL.
constexpr int32_t INDENT_LEN = 6;
// 39 is a multiple of 3, so a full word's base64 needs no padding.
constexpr int32_t WORD_BYTES = 39;      // UTF-8 bytes of one encoded word: 52 base64 characters
constexpr int32_t SECTION_CHARS = 48;   // percent-encoded characters of one RFC 2231 section
// The 19 is the rest of the longest plain line: 6 for the indent, 10 for filename=" and 3 for the
// closing quote with CR LF. A name of exactly this length fills the line buffer.
constexpr int32_t PLAIN_LIMIT = SMTP_LINE_SIZE - 19;

// Takes an unsigned char because a byte above 127 would be negative in a signed char. A blank
// passes, as the quotes protect it.
bool is_plain_char(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return false;
  return c != '"' && c != '\\' && c != ';' && c != '=' && c != '?' && c != '*';
}

// RFC 2231 attribute characters, which stand for themselves; every other byte is %XX.
bool is_attribute_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The quote ' and the signs * and % are absent because they delimit the charset, mark sections
  // and begin %XX in this syntax, so in a name they must be encoded.
  for (const char* p = "!#$&+-.^_`|~"; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return true;
  }
  return false;
}

// Sends one line made of the indent, `text` and `ending`, unconverted (it is ASCII).
Status send_parameter_line(SmtpSession* session, const char* text, int32_t n, const char* ending) {
  char line[SMTP_LINE_SIZE];
  int32_t ending_len = wzstlen(ending);
  // Checked before any copy, so a line too long is refused whole and nothing of it is sent.
  if (INDENT_LEN + n + ending_len > SMTP_LINE_SIZE) return RC_TOOLONG;
  copy_bytes(line, kIndent, INDENT_LEN);
  copy_bytes(line + INDENT_LEN, text, static_cast<size_t>(n));
  copy_bytes(line + INDENT_LEN + n, ending, static_cast<size_t>(ending_len));
  Status rc = send_wire_bytes(session, line, INDENT_LEN + n + ending_len, false);
  if (rc != 0) return rc;
  return look_for_reply(session);
}

// name="=?utf-8?B?...?=" with one encoded word per line, each a whole number of characters.
Status send_encoded_words(SmtpSession* session, const char* utf8, int32_t n) {
  int32_t pos = 0;
  bool first = true;
  do {
    int32_t take = n - pos < WORD_BYTES ? n - pos : WORD_BYTES;
    // Only a word with text after it can cut a character; the test also keeps the read of utf8[pos
    // + take] inside the name.
    if (pos + take < n) {
      // Steps back while the next word would begin with a continuation byte (10xxxxxx), at most 3
      // bytes as a UTF-8 character has at most 4. A three-byte character starting at offset 38
      // gives take = 38. If no character start is found, the text is not valid UTF-8 and the full
      // 39 bytes go.
      int32_t back = take;
      while (back > WORD_BYTES - 3 && (static_cast<unsigned char>(utf8[pos + back]) & 0xC0) == 0x80) --back;
      if ((static_cast<unsigned char>(utf8[pos + back]) & 0xC0) != 0x80) take = back;
    }
    char text[120];
    int32_t len = 0;
    // A later line begins with one blank, which folds the header; decoders drop white space
    // between adjacent encoded words, so the pieces join without a gap.
    const char* lead = first ? "name=\"=?utf-8?B?" : " =?utf-8?B?";
    int32_t lead_len = wzstlen(lead);
    copy_bytes(text, lead, static_cast<size_t>(lead_len));
    len = lead_len;
    int32_t encoded = 0;
    // The 4 held back from the capacity leave room for the closing ?= after the base64.
    if (encode_base64(reinterpret_cast<const unsigned char*>(utf8 + pos), take, text + len,
                      static_cast<int32_t>(sizeof text) - len - 4, &encoded, 0) != 0) {
      return RC_NOMEM;
    }
    len += encoded;
    text[len++] = '?';
    text[len++] = '=';
    pos += take;
    bool last = pos >= n;
    Status rc = first ? send_parameter_line(session, text, len, last ? "\"\r\n" : "\r\n")
                      : send_wire_bytes(session, text, len, false);
    // The first line had its ending and reply check from send_parameter_line; later ones get
    // theirs here, and the closing quote comes only after the last word.
    if (!first) {
      if (rc == 0) rc = send_wire_bytes(session, last ? "\"\r\n" : "\r\n", last ? 3 : 2, false);
      if (rc == 0) rc = look_for_reply(session);
    }
    if (rc != 0) return rc;
    first = false;
  } while (pos < n);
  return 0;
}

// filename*=utf-8''..., or filename*0*=utf-8''...; filename*1*=... for a long name.
Status send_extended_value(SmtpSession* session, const char* utf8, int32_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  int32_t encoded_total = 0;
  // Measures the encoded length first, because the form of the very first line depends on whether
  // sections are needed.
  for (int32_t i = 0; i < n; ++i) {
    encoded_total += is_attribute_char(static_cast<unsigned char>(utf8[i])) ? 1 : 3;
  }
  bool sections = encoded_total > SECTION_CHARS;
  int32_t pos = 0;
  int32_t section = 0;
  do {
    // Needs at most 69 characters: 9 of keyword, 3 digits, * and =, 7 of charset prefix and 48 of
    // value.
    char text[SECTION_CHARS + 40];
    int32_t len = 0;
    const char* keyword = "filename*";
    copy_bytes(text, keyword, 9);
    len = 9;
    if (sections) {
      int32_t digits = section >= 100 ? 3 : section >= 10 ? 2 : 1;
      // Writes the digits from the right: section 12 puts 2 at len + 1, then 1 at len.
      for (int32_t d = digits - 1, v = section; d >= 0; --d, v /= 10) text[len + d] = static_cast<char>('0' + v % 10);
      len += digits;
      text[len++] = '*';
    }
    text[len++] = '=';
    // The charset is named once, in the first section, and holds for the whole value.
    if (section == 0) {
      copy_bytes(text + len, "utf-8''", 7);
      len += 7;
    }
    // Without sections the whole value is one (it fits: encoded_total); with them, each
    // section takes what fits, so that no value is ever split without its section numbers.
    int32_t chars = 0;
    while (pos < n) {
      unsigned char c = static_cast<unsigned char>(utf8[pos]);
      // Tested before the byte is taken, so a %XX is never cut, though a character's bytes may
      // fall in two sections: 30 bytes that all need encoding make 90 characters, sent as 16 bytes
      // and then 14.
      if (sections && chars + (is_attribute_char(c) ? 1 : 3) > SECTION_CHARS) break;
      ++pos;
      if (is_attribute_char(c)) {
        text[len++] = static_cast<char>(c);
        ++chars;
      } else {
        text[len++] = '%';
        text[len++] = kHex[c >> 4];
        text[len++] = kHex[c & 0xF];
        chars += 3;
      }
    }
    // Each section is a parameter of its own, so a semicolon follows all but the last.
    Status rc = send_parameter_line(session, text, len, pos < n ? ";\r\n" : "\r\n");
    if (rc != 0) return rc;
    ++section;
  } while (pos < n);
  return 0;
}

}  // namespace

bool is_plain_name(const char* name, int32_t name_len) {
  if (name_len > PLAIN_LIMIT) return false;
  for (int32_t i = 0; i < name_len; ++i) {
    if (!is_plain_char(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

Status send_name_parameter(SmtpSession* session, NameParameter which, const char* name,
                           int32_t name_len) {
  const char* keyword = which == NameParameter::content_type_name ? "name=\"" : "filename=\"";
  // An empty name counts as plain and goes out as an empty quoted string.
  if (is_plain_name(name, name_len)) {
    char text[SMTP_LINE_SIZE];
    int32_t keyword_len = wzstlen(keyword);
    copy_bytes(text, keyword, static_cast<size_t>(keyword_len));
    if (name_len > 0) copy_bytes(text + keyword_len, name, static_cast<size_t>(name_len));
    return send_parameter_line(session, text, keyword_len + name_len, "\"\r\n");
  }
  // The name in UTF-8, whatever the session's encoding.
  int32_t capacity = name_len * 4 + 16;
  HostBlock utf8(HostBlock::From::heap, static_cast<uint32_t>(capacity));
  if (!utf8) return RC_NOMEM;
  int32_t n = session_is_utf8() ? name_len
                                : host::wzsxcvt(name, name_len, utf8.chars(), capacity, -1,
                                                PROTOCOL_ENCODING, 0);
  if (session_is_utf8() && name_len > 0) copy_bytes(utf8.chars(), name, static_cast<size_t>(name_len));
  // A negative count is the conversion's failure and is returned as the status, before anything is
  // sent.
  if (n < 0) return n;
  return which == NameParameter::content_type_name ? send_encoded_words(session, utf8.chars(), n)
                                                   : send_extended_value(session, utf8.chars(), n);
}

}  // namespace qor::smtp_content
