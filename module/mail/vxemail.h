// The message layer: the body buffer and the choice and call of the transport, the ATTACH
// grammar, and the address-list scanner.
#pragma once

#include <cstdint>

#include "access/records.h"

namespace qor {

// Body buffer and transport selection.
Status vxeopen(EmailFile* file);
Status vx_check_emailsys(EmailFile* file);
Status vxewrite(EmailFile* file, const char* text, int32_t length);
void vxeclrbf(EmailFile* file);
Status vxesend(EmailFile* file);
Status vxeclose(EmailFile* file);
Status vxe_get_emailid(char* buffer, int32_t* length);

// Attachment specifications.
Status vx_parse_attach(char* value, EmailBag** bag);
Status vx_save_value(Attachment* attachment, char* name, int32_t name_len, const char* value,
                     int32_t value_len);
Status vx_fill_attachment(Attachment* attachment);
Status hxe_split_path(const char* path, int32_t path_len, char* dir, int32_t* dir_len, char* name,
                      int32_t* name_len, char* ext, int32_t* ext_len);

// Address lists. The token and address buffers hold 256 bytes.
constexpr int32_t ADDRESS_TOKEN_SIZE = 256;
Status vxe_get_token(char** cursor, int32_t* remaining, char* token, int32_t* token_len);
Status vxe_get_address(char** cursor, int32_t* remaining, char* address, int32_t* address_len);
Status vxe_get_username(const char* domain, char* output, int32_t* length);

// RC_BADVALUE for a subject holding a control character other than TAB (subject_check.cpp).
Status vxe_check_subject(const char* subject);

// The forms of one address (mailbox.cpp): a domain name or address literal; local@domain.
bool vxe_valid_domain(const char* text, int32_t n);
bool vxe_valid_mailbox(const char* text, int32_t n);
// The length of the double-quoted display name that begins a token (quotes included, a
// backslash quoting the next byte), or 0 when the token does not begin with one.
int32_t vxe_display_name_length(const char* token, int32_t n);
// One address token taken apart: the display name (without its quotes when it had them, its
// backslash escapes still in place) and the address between the angle brackets, or the whole
// token when it has none. False when the token is no single address: an opening bracket without
// its closing one, text after the closing bracket, text between a quoted name and the bracket.
struct MailboxParts {
  const char* name;
  int32_t name_len;
  bool name_quoted;
  const char* address;
  int32_t address_len;
};
bool vxe_split_mailbox(const char* token, int32_t n, MailboxParts* parts);

}  // namespace qor
