// Address lists through the token scanner and the address scanner: each call must stay inside
// the text and the 256-byte token buffer, move forward or end the scan, and a scan ends with
// the end of the list or a refusal within as many calls as the text has bytes. Every token is
// also taken apart into display name and address, whose parts must lie inside the token, and
// the address checked as a mailbox.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "frame/status.h"
#include "fuzz_host.h"
#include "mail/vxemail.h"

namespace {

using qor::fuzz::check;
using Scanner = qor::Status (*)(char**, int32_t*, char*, int32_t*);

void scan_all(const std::string& input, Scanner scan) {
  // Exact-size copies, so that a read or write past either end is caught.
  std::unique_ptr<char[]> text(new char[input.size() + 1]);
  std::memcpy(text.get(), input.data(), input.size());
  text[input.size()] = '\0';
  std::unique_ptr<char[]> token(new char[qor::ADDRESS_TOKEN_SIZE]);
  char* cursor = text.get();
  int32_t remaining = static_cast<int32_t>(input.size());
  for (size_t calls = 0;; ++calls) {
    check(calls <= input.size() + 1, "the scan ends");
    char* before = cursor;
    int32_t remaining_before = remaining;
    int32_t length = -1;
    qor::Status status = scan(&cursor, &remaining, token.get(), &length);
    check(remaining >= 0 && remaining <= remaining_before, "the remaining count only shrinks");
    check(cursor >= before && cursor + remaining <= text.get() + input.size(),
          "the cursor stays inside the text");
    if (status != 0) break;
    check(length >= 0 && length <= qor::ADDRESS_TOKEN_SIZE, "the token fits its buffer");
    // An exact-size copy of the token, taken apart.
    std::unique_ptr<char[]> exact(new char[length > 0 ? length : 1]);
    std::memcpy(exact.get(), token.get(), static_cast<size_t>(length));
    qor::MailboxParts parts;
    if (qor::vxe_split_mailbox(exact.get(), length, &parts)) {
      const char* end = exact.get() + length;
      check(parts.address >= exact.get() && parts.address + parts.address_len <= end,
            "the address lies inside the token");
      check(parts.name >= exact.get() && parts.name_len >= 0 && parts.name + parts.name_len <= end,
            "the display name lies inside the token");
      qor::vxe_valid_mailbox(parts.address, parts.address_len);
    }
    check(remaining < remaining_before || cursor > before, "a token moves the scan forward");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qor::fuzz::input_text(data, size, 8192);
  qor::fuzz::FuzzHost host;
  scan_all(text, qor::vxe_get_token);
  scan_all(text, qor::vxe_get_address);
  host.check_all_given_back("address scan");
  return 0;
}
