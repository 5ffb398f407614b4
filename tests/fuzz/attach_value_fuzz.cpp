// ATTACH values through the attachment grammar: a single file or a parenthesised list with
// per-file options. The value text must stay as written, every length must lie within its
// field, and the attachment list is given back whatever the status.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access/tables.h"
#include "fuzz_host.h"
#include "mail/vxemail.h"

namespace {

using qor::fuzz::check;

template <size_t N>
void check_field(const char (&)[N], int32_t length, const char* what) {
  check(length >= 0 && static_cast<size_t>(length) <= N, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value = qor::fuzz::input_text(data, size, 8192);
  if (value.find('\0') != std::string::npos) return 0;  // the value is a C string
  qor::fuzz::FuzzHost host;
  {
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    qor::EmailBag bag{};
    qor::EmailBag* pointer = &bag;
    qor::Status status = qor::vx_parse_attach(text.data(), &pointer);
    check(std::string(text.data()) == value, "the value text stays as written");
    int count = 0;
    for (const qor::Attachment* a = bag.attachments; a != nullptr; a = a->next) {
      check(++count <= static_cast<int>(value.size()) + 1, "the list ends");
      check_field(a->file, a->file_len, "file length");
      check_field(a->mail_name, a->mail_name_len, "mail name length");
      check_field(a->ext, a->ext_len, "extension length");
      check_field(a->content_type, a->content_type_len, "content type length");
      check_field(a->name, a->name_len, "name length");
      check_field(a->encoding, a->encoding_len, "encoding length");
      check_field(a->outencoding, a->outencoding_len, "output encoding length");
      check_field(a->charset, a->charset_len, "charset length");
      check(a->mail_name_len < static_cast<int32_t>(sizeof a->mail_name) &&
                std::strlen(a->mail_name) == static_cast<size_t>(a->mail_name_len),
            "the mail name is terminated at its length");
    }
    check(!qor::status_is_error(status) || bag.attachments == nullptr,
          "a refused value leaves no attachment behind");
    qor::yyeclr_attachments(bag.attachments);
  }
  host.check_all_given_back("attach value");
  return 0;
}
