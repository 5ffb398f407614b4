// Recipient lists as the TO and CC words carry them, read the way the module's address scanner
// reads them: an optional pair of enclosing parentheses, then quoted items separated by blanks
// (inside an item its quote character doubled stands for one); an unquoted item takes the rest
// of the text (so one address may carry a display name with blanks). A display name in double
// quotes followed by an address in angle brackets ("Doe, John" <jd@example.com>) is one item
// wherever it stands, its quotes (and backslash escapes inside them) the address's syntax, not
// part of the name (angle brackets inside them too). An item's address is the text between its
// angle brackets, or the whole item.
#pragma once

#include <string>
#include <vector>

namespace qormailer {

struct Recipient {
  std::string item;     // the item as written, display name included
  std::string address;  // the bare address for the envelope
  std::string header;   // the item as it goes into the To or Cc header
};

// Throws Failure for unbalanced angle brackets, an unclosed quote, an item of 256 bytes or more,
// and an address that holds blanks, control characters or list punctuation.
std::vector<Recipient> split_address_list(const std::string& text);

}  // namespace qormailer
