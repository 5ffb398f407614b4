// Option statements through the host's tokenizer and the module's option parser: one parse call
// at a time in each parse mode, advancing by the count each call reports, then the same text as
// the options of an assignment and of an open through the reference API. Every call must end
// its token scan, the calls must end within the statement's tokens, and every option bag must
// be given back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/operations.h"
#include "access/tables.h"
#include "fuzz_host.h"
#include "qor/reference_api.h"
#include "qor/statement.h"

namespace {

using qor::fuzz::check;

void parse_in_mode(int32_t mode, const std::string& text) {
  qor::kit::Statement statement{text};
  qor::EmailBag* bag = nullptr;
  const size_t calls_allowed = statement.tokens().size() + 2;
  for (size_t calls = 0;; ++calls) {
    check(calls <= calls_allowed, "the parser ends within the statement's tokens");
    int32_t count = 0;
    qor::Status status =
        qor::yxeparse(nullptr, nullptr, nullptr, mode, statement.source(), &count, &bag);
    check(statement.open_scans() == 0, "every token scan is ended");
    check(count >= 0, "the token count is not negative");
    if (qor::status_is_error(status) || count == 0) break;
    statement.advance(count);
  }
  if (bag == nullptr) return;
  if (mode == 1) {
    qor::EmailFile holder{};
    holder.file_bag = bag;
    qor::yyeclr_fbag(&holder);
  } else {
    qor::yxehbfr(nullptr, nullptr, bag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qor::fuzz::input_text(data, size, 8192);
  qor::fuzz::FuzzHost host;
  for (int32_t mode : {4, 1, 0x11, 2}) parse_in_mode(mode, text);
  host.check_all_given_back("parse modes");
  {
    qor::kit::EmailReference mail(host.host(), "FUZZ");
    if (mail.assign("", text).ok()) {
      if (mail.open(text).ok()) {
        qor::kit::Outcome closed = mail.write("line");
        (void)closed;
        // The destructor aborts the open message: nothing is sent.
      }
    }
  }
  host.check_all_given_back("assign and open");
  return 0;
}
