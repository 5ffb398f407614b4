// A host whose socket sends are recorded and whose server never speaks, a session record over
// it, and builders of messages and attachments, so that the header, body and attachment writers
// can be run on their own and their exact wire bytes compared.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "content_test_support.h"
#include "qor/clock.h"
#include "smtp/smtp_session.h"
#include "test_host.h"

namespace qor::test {

// What went out on the socket, and replies a test wants the server to have sent.
struct Wire {
  std::string sent;
  std::string reply;          // given to the first receive after `reply_after` bytes went out
  size_t reply_after = SIZE_MAX;
  int32_t fail_send_after = -1;  // the Nth send fails (counted from 0), -1 never
  int32_t sends = 0;
  int32_t assigned = 0;  // file references assigned and not yet deassigned
};

inline Wire& wire() { return kit::Host::current()->state<Wire>(); }

constexpr int32_t TEST_SOCKET = 7;

inline int32_t recording_send(int32_t, const char* bytes, int32_t n, int32_t) {
  Wire& w = wire();
  if (w.fail_send_after >= 0 && w.sends++ >= w.fail_send_after) return status(0x800008FDu);
  w.sent.append(bytes, static_cast<size_t>(n));
  return 0;
}

// Input has "arrived" once the reply is due; otherwise the look finds nothing.
inline int32_t scripted_look(int32_t* count, int32_t** list) {
  static int32_t socket_list[1] = {TEST_SOCKET};
  Wire& w = wire();
  bool due = !w.reply.empty() && w.sent.size() >= w.reply_after;
  *count = due ? 1 : 0;
  *list = due ? socket_list : nullptr;
  return 0;
}
inline int32_t free_look(int32_t*) { return 0; }
inline int32_t scripted_recv(int32_t, char* buffer, int32_t* length, int32_t) {
  Wire& w = wire();
  size_t n = std::min(static_cast<size_t>(*length), w.reply.size());
  std::memcpy(buffer, w.reply.data(), n);
  w.reply.erase(0, n);
  *length = static_cast<int32_t>(n);
  return 0;
}
inline int32_t fixed_host_name(char* buffer, int32_t size) {
  std::snprintf(buffer, static_cast<size_t>(size), "%s", "mailhost");
  return 0;
}

class WireTest : public ::testing::Test {
 protected:
  explicit WireTest(kit::HostConfig config = {}) : module_(config) {}

  void SetUp() override {
    kit::Host& h = module_.host();
    h.set_service_fn(443, 25, &recording_send);
    h.set_service_fn(443, 14, &scripted_look);
    h.set_service_fn(443, 11, &free_look);
    h.set_service_fn(443, 23, &scripted_recv);
    h.set_service_fn(443, 19, &fixed_host_name);
    kit::set_fixed_user(h, "jdoe");
    kit::set_fixed_clock(h, reference_clock());
    session_.socket = TEST_SOCKET;
    session_.line = line_;
    session_.boundary = boundary_;
    session_.wait_for_reply = 1;
    session_.event_list = &session_.read_event;
    buffer_.encoding = 12;
    baseline_ = h.live_blocks();
  }

  void TearDown() override {
    reset_message();
    EXPECT_EQ(host().live_blocks(), baseline_) << "host memory not given back";
    EXPECT_EQ(wire().assigned, 0) << "file references left assigned";
  }

  // Drops the body lines and fields, for the next case of a table.
  void reset_message() {
    for (BodyLine* line = buffer_.first_line; line != nullptr;) {
      BodyLine* next = line->next;
      std::free(line);
      line = next;
    }
    buffer_ = MessageBuffer{};
    buffer_.encoding = 12;
    file_ = EmailFile{};
    sent().clear();
  }

  kit::Host& host() { return module_.host(); }
  std::string& sent() { return wire().sent; }

  // What went out after a failure reply arrived midway: a beginning of `whole`, the wire of
  // the same message sent without one, shorter than `below` bytes.
  void expect_cut_short(const std::string& whole, size_t below) {
    EXPECT_LT(sent().size(), below);
    EXPECT_EQ(whole.compare(0, sent().size(), sent()), 0);
  }

  // Keeps a text for a field of the message (the writers read NUL-terminated texts).
  char* keep(const std::string& text) {
    texts_.push_back(std::make_unique<std::string>(text));
    return texts_.back()->data();
  }

  void add_line(const std::string& text) {
    auto* line = static_cast<BodyLine*>(std::calloc(1, text.size() + BODY_LINE_OVERHEAD + 1));
    line->length = static_cast<int32_t>(text.size());
    std::memcpy(line->text, text.data(), text.size());
    if (buffer_.last_line != nullptr) buffer_.last_line->next = line;
    else buffer_.first_line = line;
    buffer_.last_line = line;
  }

  // Resolves the output encoding of `encoding` as the session does before it connects.
  Status resolve(int32_t encoding) {
    buffer_.encoding = encoding;
    return smtp_resolve_output_encoding(&buffer_, &session_);
  }

  ModuleHost module_;
  SmtpSession session_{};
  MessageBuffer buffer_{};
  EmailFile file_{};
  char line_[SMTP_LINE_SIZE + 1] = {};
  char boundary_[SMTP_LINE_SIZE] = {};
  std::vector<std::unique_ptr<std::string>> texts_;
  int64_t baseline_ = 0;
};

// The wire bytes split at CR LF (the last element is what follows the last CR LF).
inline std::vector<std::string> wire_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  lines.push_back(bytes.substr(start));
  return lines;
}

}  // namespace qor::test
