// Address lists: the scanner that splits an address option into tokens (vxe_get_token), the
// extraction of the bare address from a token with a display name (vxe_get_address), and the
// default identity user@domain (vxe_get_username).
//
// A list is a sequence of quoted items separated by blanks, optionally in parentheses; an
// unquoted item takes the rest of the text, so a single address may carry a display name with
// blanks. Inside a quoted item its quote character written twice stands for one (o''brien is
// the address o'brien), as in the option statement; written once it closes the item. A
// double-quoted display name followed by an address in angle brackets is one item, quotes
// included ("Doe, John" <jd@example.com>). The scanner edits the text it scans (it drops the
// enclosing parentheses and ends the text after its last non-blank byte) and never reads or
// writes outside the counted text.
// Results: 0 with a token or address, RC_ENDLIST when the list is used up, RC_TOOLONG for a
// token of 256 bytes or more, RC_BADADDR for unbalanced angle brackets or a quoted item whose
// closing quote is missing.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"

namespace qor {

namespace {

constexpr char BLANK = ' ';

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Length of the text without its trailing blanks.
int32_t strip_trailing_blanks(const char* text, int32_t n) {
  while (n > 0 && text[n - 1] == BLANK) --n;
  return n;
}

// The counted text ends at its terminator when one comes first.
int32_t bounded_length(const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == 0) return i;
  }
  return n;
}

// Ends the text after its first n bytes, in the text itself; `room` is the counted length,
// and a byte past it (the text's own terminator) is never written.
void end_text(char* text, int32_t n, int32_t room) {
  if (n < room) text[n] = 0;
}

// Sets the token's length and moves the cursor past the `used` bytes of the n left.
Status delivered(char** cursor, int32_t* remaining, char* text, int32_t used, int32_t n,
                 int32_t* token_len, int32_t length, Status rc) {
  *token_len = length;
  *cursor = text + used;
  *remaining = n - used;
  return rc;
}

// The same for a token that is a run of the text: it is copied into the caller's buffer first.
Status deliver(char** cursor, int32_t* remaining, char* text, int32_t used, int32_t n,
               char* token, int32_t* token_len, const char* start, int32_t length, Status rc) {
  copy_bytes(token, start, static_cast<size_t>(length));
  return delivered(cursor, remaining, text, used, n, token_len, length, rc);
}

// A double-quoted display name followed by an address in angle brackets ("Doe, John"
// <jd@example.com>) is one address, not a quoted item and the rest of the list: returns the
// length of that run from text[0] (the opening quote) to its closing bracket, or 0 when the
// text does not hold one. Inside the display name a backslash quotes the next byte.
int32_t display_name_address(const char* text, int32_t n) {
  int32_t i = 1;
  while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  if (i >= n) return 0;
  ++i;
  while (i < n && text[i] == BLANK) ++i;
  if (i >= n || text[i] != '<') return 0;
  while (i < n && text[i] != '>') ++i;
  return i < n ? i + 1 : 0;
}

// Hands the offending token to the host as the insert of the status's message.
void attach_token_insert(const char* token, const int32_t* token_len) {
  if (*token_len > 0) host::wrmksub(2, token_len, 4, token, *token_len);
}

}  // namespace

Status vxe_get_token(char** cursor, int32_t* remaining, char* token, int32_t* token_len) {
  if (token_len != nullptr) *token_len = 0;
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || token == nullptr ||
      token_len == nullptr) {
    return RC_BADARG;
  }
  if (*remaining <= 0) return RC_ENDLIST;

  char* text = *cursor;
  int32_t n = bounded_length(text, *remaining);
  while (n > 0 && *text == BLANK) {
    ++text;
    --n;
  }
  int32_t room = n;
  n = strip_trailing_blanks(text, n);
  end_text(text, n, room);
  *cursor = text;
  *remaining = n;
  if (n == 0) return RC_ENDLIST;

  // A parenthesised list: drop both parentheses in the text itself.
  if (n >= 2 && text[0] == '(' && text[n - 1] == ')') {
    move_bytes(text, text + 1, static_cast<size_t>(n - 2));
    room = n;
    n = strip_trailing_blanks(text, n - 2);
    end_text(text, n, room);
    *remaining = n;
    if (n == 0) return RC_ENDLIST;
  }

  char quote = 0;         // the quote character of the token being collected, 0 outside quotes
  int32_t collected = 0;  // bytes of the quoted token so far, in the caller's token buffer
  for (int32_t i = 0; i < n; ++i) {
    char c = text[i];
    if (quote == 0) {
      int32_t run = c == '"' ? display_name_address(text + i, n - i) : 0;
      if (run > 0) {
        // The display name keeps its quotes: it is written again as it was given.
        if (run >= ADDRESS_TOKEN_SIZE) {
          return deliver(cursor, remaining, text, i + ADDRESS_TOKEN_SIZE, n, token, token_len,
                         text + i, ADDRESS_TOKEN_SIZE, RC_TOOLONG);
        }
        return deliver(cursor, remaining, text, i + run, n, token, token_len, text + i, run, 0);
      }
      if (is_quote(c)) {
        quote = c;
        collected = 0;
      } else if (c != BLANK) {
        // An unquoted token runs to the end of the text, blanks, quotes and brackets included.
        int32_t length = n - i;
        if (length >= ADDRESS_TOKEN_SIZE) {
          return deliver(cursor, remaining, text, i + ADDRESS_TOKEN_SIZE, n, token, token_len,
                         text + i, ADDRESS_TOKEN_SIZE, RC_TOOLONG);
        }
        return deliver(cursor, remaining, text, n, n, token, token_len, text + i, length, 0);
      }
      continue;
    }
    if (c == quote) {
      if (i + 1 < n && text[i + 1] == quote) {
        ++i;  // the doubled quote gives the token one quote character
      } else {
        int32_t length = strip_trailing_blanks(token, collected);
        quote = 0;
        if (length == 0) continue;  // an empty item is skipped
        return delivered(cursor, remaining, text, i + 1, n, token_len, length, 0);
      }
    }
    token[collected++] = c;
    if (collected >= ADDRESS_TOKEN_SIZE) {
      return delivered(cursor, remaining, text, i + 1, n, token_len, ADDRESS_TOKEN_SIZE,
                       RC_TOOLONG);
    }
  }

  if (quote != 0) {
    // The text ends inside quotes: the item is incomplete, so the list cannot be trusted. The
    // bytes collected after the opening quote are handed back for the message, and the list is
    // used up.
    int32_t length = strip_trailing_blanks(token, collected);
    return delivered(cursor, remaining, text, n, n, token_len, length, RC_BADADDR);
  }
  *cursor = text + n;
  *remaining = 0;
  return RC_ENDLIST;
}

Status vxe_get_address(char** cursor, int32_t* remaining, char* address, int32_t* address_len) {
  if (address_len != nullptr) *address_len = 0;
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || address == nullptr ||
      address_len == nullptr) {
    return RC_BADARG;
  }
  if (*remaining <= 0) return RC_ENDLIST;

  // The caller's cursor and count move only when an address is delivered.
  char* scan = *cursor;
  int32_t left = *remaining;
  char token[ADDRESS_TOKEN_SIZE];
  int32_t token_len = 0;
  Status rc = vxe_get_token(&scan, &left, token, &token_len);
  if (rc != 0) {
    if (status_is(rc, RC_BADADDR) || status_is(rc, RC_TOOLONG)) {
      attach_token_insert(token, &token_len);
    }
    return rc;
  }

  // A quoted display name may hold brackets of its own: the address is looked for after it.
  int32_t skip = vxe_display_name_length(token, token_len);
  int32_t open = vzsetl(token + skip, token_len - skip, '<');
  int32_t close = vzsetl(token + skip, token_len - skip, '>');
  if (open >= 0) open += skip;
  if (close >= 0) close += skip;
  const char* start = token;
  int32_t length = token_len;
  if (open >= 0 && close > open) {
    start = token + open + 1;
    length = close - open - 1;
  } else if (open >= 0 || close >= 0) {
    attach_token_insert(token, &token_len);
    return RC_BADADDR;
  }

  copy_bytes(address, start, static_cast<size_t>(length));
  *address_len = length;
  *cursor = scan;
  *remaining = left;
  return 0;
}

Status vxe_get_username(const char* domain, char* output, int32_t* length) {
  if (output == nullptr || length == nullptr) return RC_BADARG;
  OsInfo info;
  fill_bytes(&info, 0, sizeof info);
  Status rc = host::wzosinf(&info);
  if (rc != 0) return rc;

  int32_t user_len = info.user_name_len;
  if (user_len > static_cast<int32_t>(sizeof info.user_name)) {
    user_len = static_cast<int32_t>(sizeof info.user_name);
  }
  if (user_len <= 0) return RC_NOUSER;

  int32_t domain_len = 0;
  if (domain != nullptr) {
    while (domain[domain_len] != 0) ++domain_len;
  }
  int32_t total = user_len + 1 + domain_len;
  if (*length < total) return RC_EMAILSYS;

  copy_bytes(output, info.user_name, static_cast<size_t>(user_len));
  output[user_len] = '@';
  if (domain_len > 0) copy_bytes(output + user_len + 1, domain, static_cast<size_t>(domain_len));
  *length = total;
  return 0;
}

}  // namespace qor
