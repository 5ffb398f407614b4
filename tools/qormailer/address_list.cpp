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
    size_t open = item.find('<');
    size_t close = item.find('>');
    Recipient r{item, item, ""};
    std::string display;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      r.address = item.substr(open + 1, close - open - 1);
      display = trimmed(item.substr(0, open));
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
