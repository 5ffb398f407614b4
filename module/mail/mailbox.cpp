// The forms of one address: vxe_valid_domain (a domain name or an address literal, as a
// greeting name or the domain of a mailbox), vxe_valid_mailbox (local@domain, as it goes
// inside the angle brackets of MAIL FROM and RCPT TO), and vxe_split_mailbox, which takes one
// address token apart into its display name and its address.
//
// A mailbox is a dot-atom or quoted local part of at most 64 bytes, an at sign and a domain of
// at most 255 bytes: labels of letters, digits and inner hyphens joined by dots, or an address
// literal ([192.0.2.1], [IPv6:2001:db8::1], [tag:text]). Bytes of 128 and above count as
// letters, so that internationalized addresses reach the server, which alone can accept them.
// Nothing outside quotes may be a blank, a comma, an angle bracket or any other special, and a
// source route (@relay:user@domain) is not a mailbox. Both checks only read the counted text.
#include "frame/globals.h"
#include "mail/vxemail.h"

namespace qor {

namespace {

constexpr int32_t LOCAL_PART_LIMIT = 64;
constexpr int32_t DOMAIN_LIMIT = 255;

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_let_dig(unsigned char c) { return is_alpha(c) || is_digit(c) || c >= 0x80; }

// The atom characters of a local part: letters, digits and !#$%&'*+-/=?^_`{|}~.
bool is_atext(unsigned char c) {
  if (is_let_dig(c)) return true;
  for (const char* s = "!#$%&'*+-/=?^_`{|}~"; *s != 0; ++s) {
    if (c == static_cast<unsigned char>(*s)) return true;
  }
  return false;
}

bool valid_dot_string(const unsigned char* text, int32_t n) {
  if (n == 0 || text[0] == '.' || text[n - 1] == '.') return false;
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!is_atext(text[i])) {
      return false;
    }
  }
  return true;
}

// A quoted local part: printable characters, a backslash quoting the next one.
bool valid_quoted_string(const unsigned char* text, int32_t n) {
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return false;
  for (int32_t i = 1; i < n - 1; ++i) {
    unsigned char c = text[i];
    if (c == '\\') {
      if (++i >= n - 1) return false;
      c = text[i];
      if (c < 0x20 || c == 0x7F) return false;
    } else if (c == '"' || c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool valid_domain_name(const unsigned char* text, int32_t n) {
  if (n == 0 || n > DOMAIN_LIMIT) return false;
  int32_t label = 0;  // bytes of the current label
  for (int32_t i = 0; i <= n; ++i) {
    if (i == n || text[i] == '.') {
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    unsigned char c = text[i];
    if (label == 0 && !is_let_dig(c)) return false;
    if (!is_let_dig(c) && c != '-') return false;
    ++label;
  }
  return true;
}

bool valid_ipv4(const unsigned char* text, int32_t n) {
  int32_t parts = 0;
  int32_t i = 0;
  while (i < n) {
    int32_t value = 0;
    int32_t digits = 0;
    while (i < n && is_digit(text[i]) && digits < 4) {
      value = value * 10 + (text[i++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == n) break;
    if (text[i++] != '.' || i == n) return false;
  }
  return parts == 4;
}

// Hex groups and colons, with at most one "::" and an IPv4 tail allowed.
bool valid_ipv6(const unsigned char* text, int32_t n) {
  int32_t colons = 0;
  for (int32_t i = 0; i < n; ++i) {
    unsigned char c = text[i];
    if (c == ':') {
      ++colons;
    } else if (c == '.') {
      int32_t start = i;
      while (start > 0 && text[start - 1] != ':') --start;
      return colons >= 2 && valid_ipv4(text + start, n - start);
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return colons >= 2 && colons <= 7;
}

bool valid_address_literal(const unsigned char* text, int32_t n) {
  if (n < 3 || text[0] != '[' || text[n - 1] != ']') return false;
  const unsigned char* inner = text + 1;
  int32_t m = n - 2;
  if (is_digit(inner[0])) return valid_ipv4(inner, m);
  int32_t colon = -1;
  for (int32_t i = 0; i < m && colon < 0; ++i) {
    if (inner[i] == ':') colon = i;
  }
  if (colon <= 0 || colon == m - 1) return false;
  if (colon == 4 && (inner[0] | 0x20) == 'i' && (inner[1] | 0x20) == 'p' &&
      (inner[2] | 0x20) == 'v' && inner[3] == '6') {
    return valid_ipv6(inner + 5, m - 5);
  }
  // A standardized tag (letters, digits, inner hyphens), then printable text without [ \ ].
  for (int32_t i = 0; i < colon; ++i) {
    if (!is_let_dig(inner[i]) && !(inner[i] == '-' && i > 0 && i < colon - 1)) return false;
  }
  for (int32_t i = colon + 1; i < m; ++i) {
    unsigned char c = inner[i];
    if (c < 33 || c > 126 || c == '[' || c == '\\' || c == ']') return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int32_t vxe_display_name_length(const char* token, int32_t n) {
  if (token == nullptr || n < 2 || token[0] != '"') return 0;
  int32_t i = 1;
  while (i < n && token[i] != '"') i += token[i] == '\\' ? 2 : 1;
  return i < n ? i + 1 : 0;
}

bool vxe_split_mailbox(const char* token, int32_t n, MailboxParts* parts) {
  parts->name = token;
  parts->name_len = 0;
  parts->name_quoted = false;
  parts->address = token;
  parts->address_len = n;
  int32_t skip = vxe_display_name_length(token, n);
  int32_t open = -1;
  for (int32_t i = skip; i < n && open < 0; ++i) {
    if (token[i] == '<') open = i;
  }
  if (open < 0) {
    // No brackets: the whole token is the address ("q l"@x.example has a quoted local part),
    // and a quoted name alone is none.
    return skip < n;
  }
  int32_t close = -1;
  for (int32_t i = open + 1; i < n && close < 0; ++i) {
    if (token[i] == '>') close = i;
  }
  if (close < 0) return false;
  for (int32_t i = close + 1; i < n; ++i) {
    if (!is_blank(token[i])) return false;  // nothing may follow the address
  }
  int32_t name_len = open;
  while (name_len > 0 && is_blank(token[name_len - 1])) --name_len;
  if (skip > 0 && name_len != skip) return false;  // text between the quoted name and "<"
  parts->name_quoted = skip > 0;
  parts->name = skip > 0 ? token + 1 : token;
  parts->name_len = skip > 0 ? skip - 2 : name_len;
  parts->address = token + open + 1;
  parts->address_len = close - open - 1;
  return true;
}

bool vxe_valid_domain(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (bytes[0] == '[') return valid_address_literal(bytes, n);
  return valid_domain_name(bytes, n);
}

bool vxe_valid_mailbox(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // The at sign that ends the local part: the last one, since a quoted local part may hold one.
  int32_t at = -1;
  for (int32_t i = n - 1; i >= 0 && at < 0; --i) {
    if (bytes[i] == '@') at = i;
  }
  if (at <= 0 || at == n - 1 || at > LOCAL_PART_LIMIT) return false;
  bool local_ok = bytes[0] == '"' ? valid_quoted_string(bytes, at) : valid_dot_string(bytes, at);
  return local_ok && vxe_valid_domain(text + at + 1, n - at - 1);
}

}  // namespace qor
