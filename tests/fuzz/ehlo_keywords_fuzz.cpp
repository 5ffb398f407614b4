// The EHLO keyword table: the fuzz input is the text of a reply to EHLO. Every entry parsed must
// lie inside the kept text, every keyword must be made of letters, digits and '-', and the
// look-ups (by each entry's own keyword, and for the keywords the session asks for) must agree
// with the entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_host.h"
#include "smtp/ehlo.h"

namespace {

using qor::fuzz::check;

bool keyword_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * qor::EHLO_TEXT_SIZE) return 0;
  static qor::EhloKeywords table;
  std::memset(&table, 0x5A, sizeof table);
  qor::ehlo_take_reply(&table, reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  check(table.text_len >= 0 && table.text_len <= qor::EHLO_TEXT_SIZE, "text within its buffer");
  check(table.count >= 0 && table.count <= qor::EHLO_KEYWORD_MAX, "entries within the table");
  for (int32_t i = 0; i < table.count; ++i) {
    const qor::EhloKeyword& entry = table.keywords[i];
    check(entry.name_len > 0 && entry.name_at >= 0 &&
              entry.name_at + entry.name_len <= table.text_len,
          "keyword inside the text");
    check(entry.parameters_len >= 0 && entry.parameters_at >= 0 &&
              entry.parameters_at + entry.parameters_len <= table.text_len,
          "parameters inside the text");
    std::string keyword(table.text + entry.name_at, static_cast<size_t>(entry.name_len));
    for (char c : keyword) check(keyword_char(c), "keyword characters");
    check(qor::ehlo_offers(&table, keyword.c_str()), "an entry's keyword is offered");
  }
  for (const char* asked : {"STARTTLS", "AUTH", "SIZE", "PIPELINING", "SMTPUTF8", "8BITMIME"}) {
    int32_t length = -1;
    const char* parameters = qor::ehlo_parameters(&table, asked, &length);
    check(parameters == nullptr ? length == 0 : length >= 0, "parameter length");
    qor::ehlo_offers_parameter(&table, asked, "PLAIN");
  }
  qor::ehlo_forget(&table);
  check(!qor::ehlo_offers(&table, "STARTTLS"), "forgotten");
  return 0;
}
