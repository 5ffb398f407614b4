// What the SMTP session tests share: a host with the module linked in and a short reply
// time-out, a scripted server whose port the host options name, a message built from the module
// heap, a session record with its buffers for the tests of single routines, and the counts of
// open descriptors and live blocks that every test brings back to where they started.
#pragma once

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/globals.h"
#include "frame/services.h"
#include "scripted_smtp_server.h"
#include "services.h"
#include "smtp/smtp_session.h"
#include "test_host.h"

namespace qor::test {

inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// A message as the open of an EMAIL reference leaves it: the records come from the module heap.
class TestMessage {
 public:
  TestMessage() {
    file_ = static_cast<EmailFile*>(heap_alloc(sizeof(EmailFile)));
    buffer_ = static_cast<MessageBuffer*>(heap_alloc(sizeof(MessageBuffer)));
    file_->buffer = buffer_;
    buffer_->encoding = 12;
  }
  ~TestMessage() {
    for (int32_t id = 0; id < FIELD_TEXT_COUNT; ++id) heap_free(message_field(buffer_->fields, id));
    for (BodyLine* line = buffer_->first_line; line != nullptr;) {
      BodyLine* next = line->next;
      heap_free(line);
      line = next;
    }
    heap_free(buffer_);
    heap_free(file_);
  }
  TestMessage(const TestMessage&) = delete;
  TestMessage& operator=(const TestMessage&) = delete;

  void set(FieldId id, const std::string& text) {
    char*& field = message_field(buffer_->fields, id);
    heap_free(field);
    field = static_cast<char*>(heap_alloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(field, text.c_str(), text.size() + 1);
  }
  void add_line(const std::string& text) {
    auto* line = static_cast<BodyLine*>(
        heap_alloc(static_cast<uint32_t>(text.size() + BODY_LINE_OVERHEAD)));
    line->length = static_cast<int32_t>(text.size());
    std::memcpy(line->text, text.data(), text.size());
    if (buffer_->last_line != nullptr) buffer_->last_line->next = line;
    else buffer_->first_line = line;
    buffer_->last_line = line;
    buffer_->line_count++;
    buffer_->total_bytes += line->length;
    if (line->length > buffer_->longest_line) buffer_->longest_line = line->length;
  }
  EmailFile* file() { return file_; }
  MessageBuffer* buffer() { return buffer_; }

 private:
  EmailFile* file_;
  MessageBuffer* buffer_;
};

inline kit::HostConfig short_timeout(int ms) {
  kit::HostConfig config;
  config.reply_timeout_ms = ms;
  return config;
}

// A host, a scripted server its options point at, and the counts to come back to.
class SmtpTest : public ::testing::Test {
 protected:
  explicit SmtpTest(int timeout_ms = 3000) : module_(short_timeout(timeout_ms)) {
    host().set_option("EMAILHOST", "127.0.0.1");
    host().set_option("EMAILPORT", std::to_string(server_.port()));
    descriptors_ = open_descriptors();
  }

  kit::Host& host() { return module_.host(); }
  ScriptedSmtpServer& server() { return server_; }

  // The connection is over, and nothing the module obtained is still held.
  void expect_all_given_back(int64_t blocks_before) {
    if (server_.connections() > 0) {
      EXPECT_TRUE(server_.wait_until_done(3000)) << "the connection was left open";
    }
    EXPECT_EQ(open_descriptors(), descriptors_);
    EXPECT_EQ(host().live_blocks(), blocks_before);
    EXPECT_EQ(host().misreleases(), 0);
  }

  bool log_has(int32_t group, int32_t number, const std::string& part = "") {
    for (const kit::LogEntry& entry : host().log()) {
      if (entry.group == group && entry.number == number &&
          entry.text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  ScriptedSmtpServer server_;
  ModuleHost module_;
  int descriptors_ = 0;
};

// A session record with its buffers, connected to the scripted server, for the tests of the
// reply judge and the protocol lines.
class SessionRecord {
 public:
  explicit SessionRecord(int port) {
    std::memset(&session_, 0, sizeof session_);
    session_.line = line_;
    session_.conversion = conversion_;
    session_.conversion_size = sizeof conversion_;
    session_.boundary = boundary_;
    session_.wait_for_reply = 1;
    session_.event_list = &session_.read_event;
    EXPECT_EQ(host::wqssock(1, 0x80000000u, 0, nullptr, &session_.socket), 0);
    EXPECT_EQ(host::wqsconn(session_.socket, "127.0.0.1", 9, 0, 0, port), 0);
    host::wtgclr(&session_.read_event);
    host::wqsrsoc(session_.socket, &session_.read_event);
  }
  ~SessionRecord() { close(); }
  void close() {
    if (open_) {
      host::wqsureg(session_.socket);
      host::wqsclos(session_.socket);
      open_ = false;
    }
  }
  SmtpSession* get() { return &session_; }
  SmtpSession* operator->() { return &session_; }
  std::string line() const { return std::string(session_.line, static_cast<size_t>(session_.line_len)); }

 private:
  SmtpSession session_;
  char line_[SMTP_LINE_SIZE + 1] = {};
  char conversion_[4 * SMTP_LINE_SIZE] = {};
  char boundary_[SMTP_LINE_SIZE] = {};
  bool open_ = true;
};

}  // namespace qor::test
