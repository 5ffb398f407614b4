// Header lines that hold addresses, written from the parts of each address and folded near 78
// columns; see address_header.h. The list is scanned in a private copy.
#include "smtp/address_header.h"

#include "frame/globals.h"
#include "mail/list_scan.h"
#include "mail/vxemail.h"
#include "smtp/content_io.h"
#include "smtp/encoded_words.h"
#include "smtp/output_fidelity.h"
#include "util/util.h"

namespace qor::smtp_content {

namespace {

// The atom characters of a phrase (RFC 5322 atext); a name made of them and blanks goes out as
// it stands.
bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* s = "!#$%&'*+-/=?^_`{|}~"; *s != 0; ++s) {
    if (c == static_cast<unsigned char>(*s)) return true;
  }
  return false;
}

bool is_phrase_of_atoms(const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] != ' ' && !is_atext(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Composes one header in words, folding before a word that would carry the line past
// FOLD_COLUMN; a word too long for any line goes on a line of its own, up to the line limit.
class FoldedHeader {
 public:
  explicit FoldedHeader(SmtpSession* session) : session_(session) {}

  Status word(const char* text, int32_t n, bool space_before) {
    int32_t need = n + (space_before ? 1 : 0);
    if (len_ > 0 && column_ + need > FOLD_COLUMN && column_ > indent_) {
      Status rc = flush();
      if (rc != 0) return rc;
      text_[len_++] = ' ';
      column_ = 1;
      space_before = false;
    }
    if (len_ + n + 1 > HEADER_LINE_LIMIT) return RC_TOOLONG;
    if (space_before) {
      text_[len_++] = ' ';
      ++column_;
    }
    copy_bytes(text_ + len_, text, static_cast<size_t>(n));
    len_ += n;
    column_ += n;
    return 0;
  }
  // Bytes that stick to the word before them (the comma between addresses).
  Status stick(const char* text, int32_t n) {
    if (len_ + n > HEADER_LINE_LIMIT) return RC_TOOLONG;
    copy_bytes(text_ + len_, text, static_cast<size_t>(n));
    len_ += n;
    column_ += n;
    return 0;
  }
  void set_indent() { indent_ = column_; }
  Status finish() { return flush(); }

 private:
  Status flush() {
    Status rc = send_protocol_text(session_, text_, len_);
    len_ = 0;
    column_ = 0;
    return rc;
  }
  SmtpSession* session_;
  char text_[SMTP_LINE_SIZE];
  int32_t len_ = 0;
  int32_t column_ = 0;
  int32_t indent_ = 0;  // the label's columns: no fold before the first word
};

// The display name with its backslash escapes resolved, into `out` (as long as the name).
int32_t unescaped(const MailboxParts& parts, char* out) {
  int32_t n = 0;
  for (int32_t i = 0; i < parts.name_len; ++i) {
    char c = parts.name[i];
    if (parts.name_quoted && c == '\\' && i + 1 < parts.name_len) c = parts.name[++i];
    out[n++] = c;
  }
  return n;
}

Status write_name(MessageBuffer* buffer, FoldedHeader& header, const char* name, int32_t n) {
  if (needs_encoded_words(name, n)) {
    EncodedWords words;
    Status rc = words.prepare(buffer);
    if (rc != 0) return rc;
    char word[SMTP_LINE_SIZE];
    for (int32_t pos = 0; pos < n;) {
      int32_t len = words.next_word(name, n, &pos, word);
      if (len < 0) return len;
      rc = header.word(word, len, true);
      if (rc != 0) return rc;
    }
    return 0;
  }
  if (is_phrase_of_atoms(name, n)) {
    // Word by word, so that a long name may fold between its words.
    for (int32_t i = 0; i < n;) {
      while (i < n && name[i] == ' ') ++i;
      int32_t start = i;
      while (i < n && name[i] != ' ') ++i;
      if (i > start) {
        Status rc = header.word(name + start, i - start, true);
        if (rc != 0) return rc;
      }
    }
    return 0;
  }
  char quoted[2 * ADDRESS_TOKEN_SIZE + 2];
  int32_t len = 0;
  quoted[len++] = '"';
  for (int32_t i = 0; i < n; ++i) {
    if (name[i] == '"' || name[i] == '\\') quoted[len++] = '\\';
    quoted[len++] = name[i];
  }
  quoted[len++] = '"';
  return header.word(quoted, len, true);
}

Status write_mailbox(MessageBuffer* buffer, FoldedHeader& header, const char* token, int32_t n,
                     bool first) {
  if (!first) {
    Status rc = header.stick(",", 1);
    if (rc != 0) return rc;
  }
  MailboxParts parts;
  if (!vxe_split_mailbox(token, n, &parts)) return header.word(token, n, true);
  char name[ADDRESS_TOKEN_SIZE];
  int32_t name_len = unescaped(parts, name);
  while (name_len > 0 && name[name_len - 1] == ' ') --name_len;
  if (name_len == 0 && parts.address != token) {
    // "<a@b>" alone: the brackets as given.
    return header.word(parts.address - 1, parts.address_len + 2, true);
  }
  if (name_len == 0) return header.word(parts.address, parts.address_len, true);
  Status rc = write_name(buffer, header, name, name_len);
  if (rc != 0) return rc;
  char address[ADDRESS_TOKEN_SIZE + 2];
  address[0] = '<';
  copy_bytes(address + 1, parts.address, static_cast<size_t>(parts.address_len));
  address[parts.address_len + 1] = '>';
  return header.word(address, parts.address_len + 2, true);
}

}  // namespace

Status send_address_header(MessageBuffer* buffer, SmtpSession* session, const char* label,
                           const char* list, bool first_only, bool empty_allowed) {
  ListScan scan(list, HostBlock::From::heap);
  if (!scan.ready()) return RC_NOMEM;

  FoldedHeader header(session);
  // The label without its blank: every word brings the blank before it.
  int32_t label_len = wzstlen(label);
  while (label_len > 0 && label[label_len - 1] == ' ') --label_len;
  Status rc = header.stick(label, label_len);
  if (rc != 0) return rc;
  header.set_indent();

  char token[ADDRESS_TOKEN_SIZE];
  int32_t token_len = 0;
  rc = scan.next_token(token, &token_len);
  if (rc != 0) {
    if (empty_allowed && status_is(rc, RC_ENDLIST)) {
      rc = header.stick(" ", 1);
      return rc != 0 ? rc : header.finish();
    }
    // The label is on the wire, as for a list that fails after its first address.
    Status sent = send_protocol_text(session, label, wzstlen(label), "", 0);
    return sent != 0 ? sent : rc;
  }
  bool first = true;
  // Each token takes at least one byte of the list.
  for (int32_t limit = scan.most_tokens(); rc == 0 && limit > 0; --limit) {
    if (token_len < 0) token_len = 0;
    if (token_len > ADDRESS_TOKEN_SIZE) token_len = ADDRESS_TOKEN_SIZE;
    rc = write_mailbox(buffer, header, token, token_len, first);
    if (rc != 0) return rc;
    first = false;
    if (first_only) break;
    rc = scan.next_token(token, &token_len);
  }
  return header.finish();
}

Status address_names_convert_whole(const char* list, OutputConverter* converter,
                                   int32_t encoding, int32_t target, bool* whole) {
  ListScan scan(list, HostBlock::From::heap);
  if (!scan.ready()) return RC_NOMEM;
  char token[ADDRESS_TOKEN_SIZE];
  char name[ADDRESS_TOKEN_SIZE];
  // Each token takes at least one byte of the list; a token the scanner refuses ends the list,
  // as it ends the header line.
  for (int32_t limit = scan.most_tokens(); *whole && limit > 0; --limit) {
    int32_t token_len = 0;
    if (scan.next_token(token, &token_len) != 0) break;
    if (token_len < 0) token_len = 0;
    if (token_len > ADDRESS_TOKEN_SIZE) token_len = ADDRESS_TOKEN_SIZE;
    MailboxParts parts;
    if (!vxe_split_mailbox(token, token_len, &parts)) continue;
    int32_t name_len = unescaped(parts, name);
    if (name_len > 0 && needs_encoded_words(name, name_len)) {
      *whole = converts_whole(converter, encoding, target, name, name_len);
    }
  }
  return 0;
}

}  // namespace qor::smtp_content
