// The addresses of a message checked before the session connects: smtp_check_addresses.
//
// Every address that reaches a command or a header line must be one mailbox: an address that
// holds a line end or another control character could add commands or header lines of its own,
// and one that is no local@domain (blanks, commas, brackets, a source route, words after the
// address) would be refused by the server after MAIL FROM, or carry more than was meant. Such a
// message is refused before anything is sent, with RC_BADADDR and the field's name (for a
// control character) or the address as the insert; a token the scanner cannot take gives its
// status (RC_BADADDR, RC_TOOLONG) with the token as the insert. Lists are scanned in private
// copies, so the message's own texts stay as they are. The sender is FROM, else EMAILID: the
// one that is used. A list with no address at all is left to the dialogue, which reports it.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/list_scan.h"
#include "mail/vxemail.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

struct CheckedField {
  int32_t field;
  const char* name;
  bool list;       // every address, or the first only
  bool recipient;  // the bare name postmaster is a recipient of its own (RFC 5321)
};

constexpr CheckedField kCheckedFields[] = {
    {FIELD_TO, "TO", true, true},           {FIELD_CC, "CC", true, true},
    {FIELD_REPLYTO, "REPLYTO", true, false}, {FIELD_FROM, "FROM", false, false},
    {FIELD_SENDER, "SENDER", false, false},  {FIELD_EMAILID, "EMAILID", false, false},
};

Status refuse_with(const char* text, int32_t n) {
  if (n > ADDRESS_TOKEN_SIZE) n = ADDRESS_TOKEN_SIZE;
  host::wrmksub(2, &n, 4, text, n);
  return RC_BADADDR;
}

bool holds_control(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool is_postmaster(const char* text, int32_t n) {
  static constexpr char kName[] = "postmaster";
  if (n != static_cast<int32_t>(sizeof kName - 1)) return false;
  for (int32_t i = 0; i < n; ++i) {
    if ((text[i] | 0x20) != kName[i]) return false;
  }
  return true;
}

Status check_one(const char* token, int32_t n, bool recipient) {
  MailboxParts parts;
  if (!vxe_split_mailbox(token, n, &parts)) return refuse_with(token, n);
  if (vxe_valid_mailbox(parts.address, parts.address_len)) return 0;
  if (recipient && is_postmaster(parts.address, parts.address_len)) return 0;
  return refuse_with(parts.address, parts.address_len);
}

Status check_field(const char* text, const CheckedField& row) {
  if (text[0] == '\0') return 0;
  ListScan scan(text, HostBlock::From::task);
  if (!scan.ready()) return RC_NOMEM;
  char token[ADDRESS_TOKEN_SIZE];
  for (int32_t limit = scan.most_tokens(); limit > 0; --limit) {
    int32_t token_len = 0;
    Status status = scan.next_token(token, &token_len);
    if (status_is(status, RC_ENDLIST)) return 0;
    if (status != 0) {
      if (token_len > 0) host::wrmksub(2, &token_len, 4, token, token_len);
      return status;
    }
    status = check_one(token, token_len, row.recipient);
    if (status != 0 || !row.list) return status;
  }
  return 0;
}

}  // namespace

Status smtp_check_addresses(MessageBuffer* buffer) {
  for (const CheckedField& row : kCheckedFields) {
    const char* text = message_field(buffer->fields, row.field);
    if (text != nullptr && holds_control(text)) {
      int32_t n = wzstlen(row.name);
      host::wrmksub(2, &n, 4, row.name, n);
      return RC_BADADDR;
    }
  }
  for (const CheckedField& row : kCheckedFields) {
    const char* text = message_field(buffer->fields, row.field);
    if (text == nullptr) continue;
    if (row.field == FIELD_EMAILID && buffer->fields.from != nullptr) continue;  // not used
    Status status = check_field(text, row);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace qor
