// Records written to an open EMAIL file: the input is split at line feeds into records, body
// lines and in-line directives alike (!EM_TO!, !EM_ATTACH!, !EM_SEND!, !EM_ABORT! ...). A
// recording transport stands in for delivery and checks each message it is handed: the body
// list holds as many lines as its count says, each within its length, and every field is a
// terminated text. Closing and deassigning give back every block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "access/records.h"
#include "fuzz_host.h"
#include "qor/reference_api.h"

namespace {

using qor::fuzz::check;

int g_messages = 0;

qor::Status recording_transport(qor::EmailFile* file, int32_t request) {
  check(request == qor::REQUEST_DELIVER, "the transport is asked to deliver");
  check(file != nullptr && file->buffer != nullptr, "a message to deliver");
  const qor::MessageBuffer* buffer = file->buffer;
  int32_t lines = 0;
  int64_t bytes = 0;
  for (const qor::BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    check(line->length >= 0, "a line length is not negative");
    check(++lines <= buffer->line_count, "the body list ends at its count");
    bytes += line->length;
    if (line->length > 0) {
      const char* text = line->text;  // `length` bytes follow the header
      volatile char last = text[line->length - 1];
      (void)last;
    }
  }
  check(lines == buffer->line_count, "the body list holds its count of lines");
  check(bytes == buffer->total_bytes, "the body bytes add up to the total");
  qor::MessageFields fields = buffer->fields;
  for (int32_t id = 0; id < qor::FIELD_TEXT_COUNT; ++id) {
    if (const char* text = qor::message_field(fields, id)) (void)std::strlen(text);
  }
  for (const qor::Attachment* a = buffer->attachments; a != nullptr; a = a->next) {
    check(a->file_len >= 0 && a->file_len <= static_cast<int32_t>(sizeof a->file), "file");
  }
  ++g_messages;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = qor::fuzz::input_text(data, size, 1 << 15);
  qor::fuzz::FuzzHost host;
  g_messages = 0;
  {
    qor::kit::EmailReference mail(host.host(), "FUZZ");
    check(mail.assign("", "TO='a@b.example' SUBJECT='Fuzzed records' EMAILSYS=SMTP").ok(),
          "assign");
    check(mail.open().ok(), "open");
    mail.file()->transport = &recording_transport;
    size_t start = 0;
    for (int records = 0; records < 400 && start <= input.size(); ++records) {
      size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      mail.write(std::string_view(input).substr(start, end - start));
      check(mail.is_open(), "a write leaves the file open");
      start = end + 1;
    }
    mail.close();
    mail.deassign();
  }
  host.check_all_given_back("records");
  return 0;
}
