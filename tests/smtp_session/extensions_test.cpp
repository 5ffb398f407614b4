// The service extensions put to use after EHLO: the parameters of MAIL FROM (SIZE close to what
// is sent, BODY=8BITMIME, SMTPUTF8), the refusals before MAIL (larger than SIZE, a non-ASCII
// address without SMTPUTF8), the enhanced status code kept in a refusal, and the pipelined
// envelope: sent in one flush, its replies judged in order with refused recipients reported as
// the one-by-one dialogue reports them, and 8-bit text sent as base64 to a server that does not
// offer 8BITMIME. After HELO none of it changes a byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

// Delivers messages to peers whose EHLO answer differs from row to row and compares the dialogue,
// the raw bytes and the log with what those offers permit. The fixture turns EHLO on and its
// deliver starts a peer for each session, clears inserts and log, and returns an Outcome of
// status, lines and bytes; the helpers here pick the MAIL line and the text size out of it.
// Because the scripted peer answers as commands come in, it cannot show that the client did not
// wait, so PipelineWitness holds its replies back until DATA has arrived. Its envelope may be read
// after finish has joined its thread.
std::string mail_from_line(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.compare(0, 10, "MAIL FROM:") == 0) return line;
  }
  return "";
}

// The bytes of the message text as the server received them, from after DATA to the ".".
size_t text_bytes(const std::string& received) {
  // The count starts after the six bytes of "DATA\r\n" and keeps the line end before the closing
  // dot. For "DATA\r\nhi\r\n.\r\n" start is 0 and end is 8, so 8 + 2 - 6 gives 4, the bytes of
  // "hi\r\n". Header lines count too. When either marker is missing the result is 0.
  size_t start = received.find("DATA\r\n");
  size_t end = received.find("\r\n.\r\n", start);
  if (start == std::string::npos || end == std::string::npos) return 0;
  return end + 2 - (start + 6);
}

// Extensions are announced in the answer to EHLO, so the constructor asks for it; a test of the
// HELO dialogue has to switch the option off itself.
class Extensions : public SmtpTest {
 protected:
  Extensions() : SmtpTest(2000) {
    host().set_option("EMAILEHLO", "YES");
  }

  struct Outcome {
    Status status;
    std::vector<std::string> lines;
    std::string received;
  };

  // The replies go to the recipients in the order TO, then CC, and the tests rely on a single
  // reply answering all of them. Inserts and log are emptied before the call because tests search
  // them for what this session reported. Lines and bytes are copied out before the peer goes away
  // at the end of the call.
  Outcome deliver(TestMessage& message, const std::string& offers,
                  const std::vector<std::string>& rcpt_replies = {"250 ok\r\n"},
                  const char* data_reply = "354 go ahead\r\n") {
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, offers);
    peer.replies(SmtpStage::rcpt, rcpt_replies);
    peer.reply(SmtpStage::data, data_reply);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_inserts({});
    host().clear_log();
    int64_t blocks = host().live_blocks();
    Outcome outcome;
    outcome.status = vxesmtp(message.file(), REQUEST_DELIVER);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000));
    outcome.lines = peer.received_lines();
    outcome.received = peer.received();
    return outcome;
  }
};

TEST_F(Extensions, MailFromCarriesTheParametersTheServerOffersAndTheMessageNeeds) {
  struct Case {
    const char* name;
    const char* offers;
    const char* to;
    const char* body;
    bool attach;
    const char* parameters;  // after the address; "SIZE" stands for " SIZE=<n>"
  };
  // A parameter needs both the offer and a reason in the message: 8BITMIME brings nothing for an
  // ASCII body, and SMTPUTF8 nothing when just the display name is non-ASCII. SIZE offered without
  // a number is still answered with a size. An attachment drops SIZE and brings BODY=8BITMIME,
  // although body and file are plain ASCII in that row.
  const Case cases[] = {
      {"nothing offered", "250 x\r\n", "a@x.test", "plain text", false, ""},
      {"SIZE", "250-x\r\n250 SIZE 1000000\r\n", "a@x.test", "plain text", false, "SIZE"},
      {"SIZE without a limit", "250-x\r\n250 SIZE\r\n", "a@x.test", "plain text", false, "SIZE"},
      {"8BITMIME, ASCII body", "250-x\r\n250 8BITMIME\r\n", "a@x.test", "plain", false, ""},
      {"8BITMIME, 8-bit body", "250-x\r\n250 8BITMIME\r\n", "a@x.test", "Grüße", false,
       " BODY=8BITMIME"},
      {"8-bit body, not offered", "250 x\r\n", "a@x.test", "Grüße", false, ""},
      {"SMTPUTF8", "250-x\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", "'Jörg <jörg@x.test>'", "hi",
       false, " SMTPUTF8"},
      {"non-ASCII display name only", "250-x\r\n250 SMTPUTF8\r\n", "'Jörg <j@x.test>'", "hi",
       false, ""},
      {"all of them", "250-x\r\n250-SIZE 9999999\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n",
       "'ö@x.test'", "Grüße", false, "SIZE BODY=8BITMIME SMTPUTF8"},
      {"attachment: size not known", "250-x\r\n250-SIZE 9999999\r\n250 8BITMIME\r\n",
       "a@x.test", "plain", true, " BODY=8BITMIME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage message;
    message.set(FIELD_TO, c.to);
    message.set(FIELD_FROM, "s@x.test");
    message.set(FIELD_SUBJECT, "Parameters");
    for (int i = 0; i < 20; ++i) message.add_line(c.body);
    std::string file = build_root() + "/ext-attachment.txt";
    if (c.attach) {
      FILE* f = std::fopen(file.c_str(), "w");
      std::fputs("attached\n", f);
      std::fclose(f);
      message.set(FIELD_ATTACH, file);
    }
    Outcome outcome = deliver(message, c.offers);
    // The session reads the file while it delivers, so it can be removed only after deliver has
    // returned.
    if (c.attach) std::remove(file.c_str());
    EXPECT_EQ(outcome.status, 0) << host().describe_status(outcome.status);
    std::string expected = std::string(c.parameters);
    std::string line = mail_from_line(outcome.lines);
    // The declared size is an estimate, so it is checked on its own and cut out before the rest is
    // compared exactly. The other expected texts begin with a space or are empty, so they do not
    // match "SIZE" here.
    if (expected.compare(0, 4, "SIZE") == 0) {
      std::string size_part = " SIZE=";
      size_t at = line.find(size_part);
      ASSERT_NE(at, std::string::npos) << line;
      // The search starts one past the blank that belongs to " SIZE=", otherwise it would find
      // that blank again. Without a further parameter end is npos, and substr then simply takes
      // the rest of the line.
      size_t end = line.find(' ', at + 1);
      long declared = std::stol(line.substr(at + size_part.size(), end - at - size_part.size()));
      long sent = static_cast<long>(text_bytes(outcome.received));
      // Allows from 80 to 150 percent of what was really sent: for 1000 bytes, a declared size
      // from 800 to 1500.
      EXPECT_GE(declared, sent * 8 / 10) << line;
      EXPECT_LE(declared, sent * 3 / 2) << line;
      line.erase(at, end == std::string::npos ? std::string::npos : end - at);
      expected = expected.substr(4);
    }
    EXPECT_EQ(line, "MAIL FROM:<s@x.test>" + expected);
  }
}

// A server that answers EHLO without 8BITMIME takes 7-bit text only: an 8-bit body goes as
// base64 then (text parts too: tests/e2e_postfix), and nothing else changes; after HELO
// (nothing known) and with 8BITMIME offered, text goes as it is.
TEST_F(Extensions, EightBitTextGoesAsBase64WhenTheServerDoesNotOffer8BitMime) {
  struct Case {
    const char* name;
    bool ehlo;
    const char* offers;
    const char* body;
    int32_t encoding;
    bool seven_bit;        // every byte of the message text below 128
    int base64_parts;
  };
  // The literals are split before the last "e" because it is a hexadecimal digit and would
  // otherwise be read as part of \x9F. An ASCII body stays as it is even without 8BITMIME, and so
  // does the 8-bit body after HELO, where the server had no chance to say what it takes.
  const Case cases[] = {
      {"8-bit body", true, "250-x\r\n250 SIZE\r\n", "Gr\xC3\xBC\xC3\x9F" "e", 12, true, 1},
      {"ASCII body", true, "250-x\r\n250 SIZE\r\n", "plain", 12, true, 0},
      {"Shift_JIS body", true, "250 x\r\n", "\xE6\x97\xA5\xE6\x9C\xAC", 40, true, 1},
      {"8BITMIME offered", true, "250-x\r\n250 8BITMIME\r\n", "Gr\xC3\xBC\xC3\x9F" "e", 12, false,
       0},
      {"after HELO", false, "250 x\r\n", "Gr\xC3\xBC\xC3\x9F" "e", 12, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor has set YES and the value lasts from row to row, so both cases are written
    // out.
    host().set_option("EMAILEHLO", c.ehlo ? "YES" : "NO");
    TestMessage message;
    message.set(FIELD_TO, "a@x.test");
    message.set(FIELD_FROM, "s@x.test");
    message.buffer()->encoding = c.encoding;
    for (int i = 0; i < 5; ++i) message.add_line(c.body);
    Outcome outcome = deliver(message, c.offers);
    EXPECT_EQ(outcome.status, 0) << host().describe_status(outcome.status);
    size_t start = outcome.received.find("DATA\r\n");
    ASSERT_NE(start, std::string::npos);
    std::string text = outcome.received.substr(start);
    bool seven_bit = true;
    // The bytes are read as unsigned char; where plain char is signed, a byte above 127 would be
    // negative and pass as below 128. The range starts at DATA, so header lines are tested along
    // with the body.
    for (unsigned char b : text) seven_bit = seven_bit && b < 128;
    EXPECT_EQ(seven_bit, c.seven_bit);
    int base64_parts = 0;
    for (size_t at = text.find("Content-Transfer-Encoding: base64"); at != std::string::npos;
         at = text.find("Content-Transfer-Encoding: base64", at + 1)) {
      ++base64_parts;
    }
    EXPECT_EQ(base64_parts, c.base64_parts) << text;
  }
}

TEST_F(Extensions, AMessageTheServerCannotTakeIsRefusedBeforeMail) {
  struct Case {
    const char* name;
    const char* offers;
    const char* to;
    const char* reason;
  };
  const Case cases[] = {
      {"larger than SIZE", "250-x\r\n250 SIZE 1000\r\n", "a@x.test", "SIZE limit"},
      {"non-ASCII address", "250-x\r\n250 8BITMIME\r\n", "'b@x.test' 'jörg@x.test'",
       "does not offer SMTPUTF8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage message;
    message.set(FIELD_TO, c.to);
    message.set(FIELD_FROM, "s@x.test");
    for (int i = 0; i < 40; ++i) message.add_line(std::string(60, 'x'));
    Outcome outcome = deliver(message, c.offers);
    EXPECT_EQ(outcome.status, RC_SMTPLIMIT);
    EXPECT_EQ(message.file()->aborted, 1);
    std::string text = host().describe_status(outcome.status);
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(mail_from_line(outcome.lines), "") << "nothing of the message was sent";
  }
}

TEST_F(Extensions, TheEnhancedStatusCodeStaysInTheRefusal) {
  TestMessage message;
  message.set(FIELD_TO, "a@x.test");
  message.set(FIELD_FROM, "s@x.test");
  message.add_line("hi");
  Outcome outcome = deliver(message, "250-x\r\n250 ENHANCEDSTATUSCODES\r\n",
                            {"550 5.1.1 <a@x.test>: Recipient address rejected\r\n"});
  // The status alone says that the server refused; the log entry is where the reply must survive
  // complete, with 5.1.1 between the code and the words.
  EXPECT_EQ(outcome.status, RC_SMTPFAIL);
  EXPECT_TRUE(log_has(status_facility(RC_SMTPFAIL), status_number(RC_SMTPFAIL),
                      "550 5.1.1 <a@x.test>: Recipient address rejected"));
}

TEST_F(Extensions, PipelinedRepliesAreJudgedInOrderWithRefusedRecipientsReported) {
  const char* pipelining = "250-x\r\n250 PIPELINING\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> rcpt_replies;
    const char* cc;
    Status expected;
    std::vector<std::string> refused;  // the addresses reported
    bool text_sent;
    bool quit_sent;  // the dialogue came back in step (DATA refused, not given its 354)
    const char* data_reply = "354 go ahead\r\n";
  };
  const std::vector<Case> cases = {
      {"all accepted", {"250 ok\r\n"}, "d@x.test", 0, {}, true, true},
      {"one TO refused", {"250 ok\r\n", "550 5.1.1 no such user\r\n", "250 ok\r\n"}, nullptr,
       RC_SMTPFAIL, {"b@x.test"}, false, false},
      {"two TO refused", {"550 no\r\n", "250 ok\r\n", "551 moved\r\n"}, nullptr, RC_SMTPFAIL,
       {"a@x.test", "c@x.test"}, false, false},
      {"CC refused", {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "550 no cc\r\n"}, "d@x.test",
       RC_SMTPFAIL, {"d@x.test"}, false, false},
      {"refused for now", {"452 4.5.3 too many\r\n"}, nullptr, RC_SMTPBUSY, {}, false, false},
      {"every TO refused, DATA too", {"550 no\r\n"}, nullptr, RC_SMTPFAIL,
       {"a@x.test", "b@x.test", "c@x.test"}, false, true, "554 no valid recipients\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage message;
    message.set(FIELD_TO, "'a@x.test' 'b@x.test' 'c@x.test'");
    if (c.cc != nullptr) message.set(FIELD_CC, c.cc);
    message.set(FIELD_FROM, "s@x.test");
    message.add_line("the text");
    Outcome outcome = deliver(message, pipelining, c.rcpt_replies, c.data_reply);
    EXPECT_EQ(outcome.status, c.expected);
    std::vector<std::string> reported;
    // Addresses are added in the order of the log entries, so the comparison checks the order of
    // the reports as well as which recipients they name.
    for (const kit::LogEntry& entry : host().log()) {
      if (entry.group == status_facility(RC_BADADDR) &&
          entry.number == status_number(RC_BADADDR)) {
        for (const char* address : {"a@x.test", "b@x.test", "c@x.test", "d@x.test"}) {
          if (entry.text.find(address) != std::string::npos) reported.push_back(address);
        }
      }
    }
    EXPECT_EQ(reported, c.refused);
    EXPECT_EQ(outcome.received.find("the text") != std::string::npos, c.text_sent);
    EXPECT_EQ(outcome.received.find("QUIT\r\n") != std::string::npos, c.quit_sent);
  }
}

// A server that answers nothing after EHLO until it has the DATA command: only a client that
// sends the whole envelope in one go gets its replies.
class PipelineWitness {
 public:
  // The address has port 0, so the system picks a free one and getsockname tells which. The socket
  // is listening before the thread starts, so a client that connects early waits in the queue
  // until serve accepts it.
  PipelineWitness() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined first: it still uses the listening socket, and destroying a joinable
  // std::thread ends the program.
  ~PipelineWitness() {
    finish();
    ::close(listen_);
  }
  int port() const { return port_; }
  // Waits for the connection to end; the envelope as it arrived before the first reply.
  void finish() {
    // The check lets the test call this and the destructor call it again. The join is also what
    // makes envelope_ readable, since the thread writes it without a lock.
    if (thread_.joinable()) thread_.join();
  }
  const std::string& envelope() const { return envelope_; }

 private:
  // Reads until `marker` has arrived (within two seconds); false when it did not.
  bool read_until(int fd, std::string* input, const char* marker) {
    char chunk[4096];
    // Forty looks of at most 50 ms make the two seconds. A look that brings data uses up a slice
    // as well, and the search after the loop covers a marker that came with the last one. A closed
    // connection or an error ends the wait at once.
    for (int slice = 0; slice < 40 && input->find(marker) == std::string::npos; ++slice) {
      pollfd look{fd, POLLIN, 0};
      if (::poll(&look, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      input->append(chunk, static_cast<size_t>(n));
    }
    return input->find(marker) != std::string::npos;
  }
  // MSG_NOSIGNAL turns a connection the client has already closed into an error result; otherwise
  // SIGPIPE could end the test program.
  void say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  void serve() {
    pollfd look{listen_, POLLIN, 0};
    // The wait for a client is limited to three seconds, so finish can return even when the
    // session never connects.
    if (::poll(&look, 1, 3000) <= 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string input;
    say(fd, "220 witness\r\n");
    if (read_until(fd, &input, "\r\n")) {
      say(fd, "250-witness\r\n250 PIPELINING\r\n");
      input.clear();
      // A client that waits for the reply to MAIL never gets to DATA, so this gives up, envelope_
      // stays empty and the connection is closed. The input was cleared after EHLO, so what is
      // kept is the envelope alone.
      if (read_until(fd, &input, "DATA\r\n")) {
        envelope_ = input;
        // Four replies for MAIL, two RCPT and DATA, sent together: this fits a message with
        // exactly two recipients.
        say(fd, "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
        input.clear();
        if (read_until(fd, &input, "\r\n.\r\n")) {
          say(fd, "250 queued\r\n");
          input.clear();
          if (read_until(fd, &input, "QUIT\r\n")) say(fd, "221 bye\r\n");
        }
      }
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::string envelope_;
  std::thread thread_;
};

TEST_F(Extensions, ThePipelinedEnvelopeGoesInOneFlushBeforeAnyReply) {
  TestMessage message;
  message.set(FIELD_TO, "'a@x.test' 'b@x.test'");
  message.set(FIELD_FROM, "s@x.test");
  message.add_line("pipelined");
  PipelineWitness witness;
  host().set_option("EMAILPORT", std::to_string(witness.port()));
  Status status = vxesmtp(message.file(), REQUEST_DELIVER);
  // The comparison below reads what the thread stored, so the thread has to be finished first,
  // also when the delivery failed.
  witness.finish();
  EXPECT_EQ(status, 0) << host().describe_status(status);
  EXPECT_EQ(witness.envelope(),
            "MAIL FROM:<s@x.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\n");
}

}  // namespace
}  // namespace qor::test
