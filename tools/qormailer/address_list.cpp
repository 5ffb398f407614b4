// Splitting of recipient lists and the header form of each recipient.
#include "address_list.h"

#include "failure.h"
#include "message.h"

namespace qormailer {

namespace {

constexpr size_t LONGEST_ITEM = 255;

bool is_quote(char c) { return c == '\'' || c == '"'; }

std::string trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// The end (just past its closing quote) of a double-quoted display name starting at `at`, in
// which a backslash keeps the next character; npos when the text at `at` is none.
size_t quoted_name_end(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string::npos;
  size_t i = at + 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i >= text.size() ? std::string::npos : i + 1;
}

// A display name in double quotes followed by an address in angle brackets, as in
// "Doe, John" <jd@example.com>. Gives the end of the item (just past its ">"), or npos when
// the text at `at` is not of that form.
size_t quoted_display_name_end(const std::string& text, size_t at) {
  size_t name_end = quoted_name_end(text, at);
  if (name_end == std::string::npos) return std::string::npos;
  size_t open = text.find_first_not_of(' ', name_end);
  if (open == std::string::npos || text[open] != '<') return std::string::npos;
  size_t close = text.find('>', open);
  return close == std::string::npos ? std::string::npos : close + 1;
}

// The display name without its double quotes and backslash escapes, when it is quoted.
std::string unquoted_display_name(const std::string& display) {
  if (display.size() < 2 || display.front() != '"' || display.back() != '"') return display;
  std::string name;
  for (size_t i = 1; i + 1 < display.size(); ++i) {
    if (display[i] == '\\' && i + 2 < display.size()) ++i;
    name += display[i];
  }
  return name;
}

std::vector<std::string> list_items(const std::string& text) {
  std::string rest = trimmed(text);
  if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') {
    rest = trimmed(rest.substr(1, rest.size() - 2));
  }
  std::vector<std::string> items;
  size_t at = 0;
  while (at < rest.size()) {
    char c = rest[at];
    if (c == ' ') {
      ++at;
      continue;
    }
    if (!is_quote(c)) {
      items.push_back(rest.substr(at));
      break;
    }
    // The quotes of a display name are the address's own syntax, not the list's.
    if (size_t end = quoted_display_name_end(rest, at); end != std::string::npos) {
      items.push_back(rest.substr(at, end - at));
      at = end;
      continue;
    }
    // Inside the quotes the quote character doubled stands for one; written once it closes.
    std::string item;
    size_t i = at + 1;
    for (; i < rest.size(); ++i) {
      if (rest[i] == c) {
        if (i + 1 >= rest.size() || rest[i + 1] != c) break;
        ++i;
      }
      item += rest[i];
    }
    if (i >= rest.size()) {
      throw Failure(EXIT_DATA, "recipient list has an unclosed quote: " + rest.substr(at));
    }
    size_t end = item.find_last_not_of(' ');
    item = end == std::string::npos ? "" : item.substr(0, end + 1);
    if (!item.empty()) items.push_back(item);
    at = i + 1;
  }
  for (const std::string& item : items) {
    if (item.size() > LONGEST_ITEM) {
      throw Failure(EXIT_DATA, "recipient is longer than 255 bytes: " + item.substr(0, 40) + "...");
    }
  }
  return items;
}

void check_address(const std::string& address, const std::string& item) {
  if (address.empty()) throw Failure(EXIT_DATA, "recipient without an address: " + item);
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
        c == '\\' || c == '(' || c == ')') {
      throw Failure(EXIT_DATA, "not a usable address: " + address);
    }
  }
}

}  // namespace

std::vector<Recipient> split_address_list(const std::string& text) {
  std::vector<Recipient> recipients;
  for (const std::string& item : list_items(text)) {
    // Angle brackets inside a quoted display name ("a <b> c" <x@y>) are part of the name.
    size_t name_end = quoted_name_end(item, 0);
    size_t from = name_end == std::string::npos ? 0 : name_end;
    size_t open = item.find('<', from);
    size_t close = item.find('>', from);
    Recipient r{item, item, ""};
    std::string display;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      r.address = item.substr(open + 1, close - open - 1);
      display = unquoted_display_name(trimmed(item.substr(0, open)));
    } else if (open != std::string::npos || close != std::string::npos) {
      throw Failure(EXIT_DATA, "unbalanced angle brackets in recipient: " + item);
    }
    check_address(r.address, item);
    r.header = display.empty() ? r.address : header_phrase(display) + " <" + r.address + ">";
    recipients.push_back(r);
  }
  return recipients;
}

}  // namespace qormailer
