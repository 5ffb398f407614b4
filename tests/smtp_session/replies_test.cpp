// The reply judge and the protocol lines against the scripted server: codes and their statuses,
// whole replies however they are split or joined, the bounds on a reply, a closed connection,
// the look for a reply that has already arrived, and the line endings and the length limit of
// a protocol line.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace qor::test {
namespace {

class Replies : public SmtpTest {};

TEST_F(Replies, CodesGiveTheirStatusesAndTheServerTextAsInsert) {
  struct Case {
    const char* reply;
    Status expected;
  };
  // The codes are matched whole, not by their first digit: 552 and 554 count as busy although they
  // begin with 5, while the neighbours 449 and 555 fall through to the plain failure.
  const Case cases[] = {
      {"550 no such user", RC_SMTPFAIL}, {"553 bad mailbox", RC_SMTPFAIL},
      {"500 what", RC_SMTPFAIL},         {"421 closing", RC_SMTP421},
      {"450 later", RC_SMTPBUSY},        {"451 local error", RC_SMTPBUSY},
      {"452 full", RC_SMTPBUSY},         {"552 too big", RC_SMTPBUSY},
      {"554 refused", RC_SMTPBUSY},      {"449 odd", RC_SMTPFAIL},
      {"555 odd", RC_SMTPFAIL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxe_smtp_error(c.reply), c.expected) << c.reply;
    EXPECT_EQ(host().inserts(), std::vector<std::string>{c.reply}) << c.reply;
  }
  // Text without a code must still not pass for success; which failure it gives is left open.
  EXPECT_NE(vxe_smtp_error("abc refused"), 0);
}

// One judgement of the greeting, whatever shape the server gives it.
TEST_F(Replies, OneJudgementReadsOneWholeReply) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Here -1 is no real status: it stands for any status but 0.
    Status expected;
    // The kept text has its last line ending cut off and the inner ones left as they came. An
    // empty value means the kept text is not checked.
    std::string kept;
    std::string said = "";  // the start of the message insert of a failure of form
  };
  // 101 continuation lines and a closing one make 102, over the bound of 100 although the reply is
  // properly ended.
  const std::string many_lines = [] {
    std::string text;
    for (int i = 0; i < 101; ++i) text += "220-line\r\n";
    return text + "220 end\r\n";
  }();
  const Case cases[] = {
      {"one line", {"220 ready\r\n"}, 0, "220 ready"},
      {"code alone", {"220\r\n"}, 0, "220"},
      {"multi-line", {"220-first\r\n220 last\r\n"}, 0, "220-first\r\n220 last"},
      {"split in a line", {"220-fir", "st\r\n220 la", "st\r\n"}, 0, "220-first\r\n220 last"},
      {"split between lines", {"554-no\r\n", "554 never\r\n"}, RC_SMTPBUSY,
       "554-no\r\n554 never"},
      {"bare line feeds", {"220-a\n220 b\n"}, 0, "220-a\n220 b"},
      {"not digits", {"hello there\r\n"}, -1, "",
       "the server's reply does not begin with a three-digit code: hello there"},
      {"two digits", {"22\r\n"}, -1, ""},
      {"first byte 2, not a code", {"2xx ready\r\n"}, -1, ""},
      {"too many lines", {many_lines}, RC_SMTPFAIL, "",
       "the server's reply is longer than 100 lines: 220-line"},
      {"too many bytes", {"220-" + std::string(70000, 'x') + "\r\n220 end\r\n"}, RC_SMTPFAIL, "",
       "the server's reply is longer than 64 KiB: 220-xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    // The 30 ms between pieces let the reader meet an unfinished reply, so it has to go on reading
    // until the last line is whole.
    peer.reply_in_pieces(SmtpStage::greeting, c.pieces, 30);
    SessionRecord session(peer.port());
    Status status = vxe_check_resp(session.get());
    if (c.expected == -1) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, c.expected);
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(session.line(), c.kept);
    }
    if (!c.said.empty()) {
      // Stops here if there is no insert, because the lines below index the first one.
      ASSERT_EQ(host().inserts().size(), 1u);
      EXPECT_EQ(host().inserts()[0].compare(0, c.said.size(), c.said), 0) << host().inserts()[0];
      EXPECT_EQ(host().inserts()[0].find('\n'), std::string::npos) << "one line of the reply";
    }
    // This holds for the oversized replies too, so no reply may push the kept length past the
    // buffer.
    EXPECT_LE(session->line_len, SMTP_LINE_SIZE);
  }
}

TEST_F(Replies, BytesAfterAReplyAreKeptForTheNextJudgement) {
  // A greeting and an early refusal in one send: the refusal belongs to the next command.
  server().reply(SmtpStage::greeting, "220 ready\r\n550 not you\r\n");
  SessionRecord session(server().port());
  // The first judgement stops after "220 ready" and its line ending; the 13 bytes of the 550 line
  // stay pending. The second judgement takes them from there and leaves nothing over.
  EXPECT_EQ(vxe_check_resp(session.get()), 0);
  EXPECT_EQ(session.line(), "220 ready");
  EXPECT_EQ(vxe_check_resp(session.get()), RC_SMTPFAIL);
  EXPECT_EQ(session.line(), "550 not you");
  EXPECT_EQ(session->pending_len, 0);
}

TEST_F(Replies, ALongReplyKeepsItsFirstThousandBytes) {
  std::string text = "250-" + std::string(1500, 'a') + "\r\n250 ok\r\n";
  server().reply(SmtpStage::greeting, text);
  SessionRecord session(server().port());
  EXPECT_EQ(vxe_check_resp(session.get()), 0);
  // The first line alone has 1504 bytes, so the kept text is cut inside the run of a's. The cut
  // costs only text: the status is still that of a good reply.
  EXPECT_EQ(session->line_len, SMTP_LINE_SIZE);
  EXPECT_EQ(session.line(), text.substr(0, SMTP_LINE_SIZE));
}

TEST_F(Replies, AClosedConnectionIsAFailureEveryTime) {
  server().disconnect_at(SmtpStage::greeting);
  SessionRecord session(server().port());
  EXPECT_EQ(vxe_check_resp(session.get()), RC_SMTPFAIL);
  // Asking again after the close must fail the same way, not repeat an old judgement or wait for a
  // server that has gone.
  EXPECT_EQ(vxe_check_resp(session.get()), RC_SMTPFAIL);
}

TEST_F(Replies, LookForAnArrivedReplyWithoutWaiting) {
  server().silent_at(SmtpStage::greeting);
  {
    SessionRecord quiet(server().port());
    auto start = std::chrono::steady_clock::now();
    // Here 0 means that nothing has arrived, not that a reply was good. The length of 0 and the
    // flag still at 1 show that the look used up nothing and the reply is still awaited.
    EXPECT_EQ(smtp_poll(quiet.get()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(quiet->line_len, 0);
    EXPECT_EQ(quiet->wait_for_reply, 1);
  }
  ScriptedSmtpServer peer;
  peer.reply_in_pieces(SmtpStage::greeting, {"220 ready\r\n", "421 going away\r\n"}, 100);
  SessionRecord session(peer.port());
  EXPECT_EQ(vxe_check_resp(session.get()), 0);
  // The 421 follows the greeting by 100 ms. The look does not wait, so without this pause it could
  // come too early and return 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(smtp_poll(session.get()), RC_SMTP421);
  EXPECT_EQ(session.line(), "421 going away");
}

class SilentReplies : public SmtpTest {
 protected:
  // The host's bound is 200 ms, which the time limit in the test below relies on.
  SilentReplies() : SmtpTest(200) {}
};

TEST_F(SilentReplies, TheHostTimeOutFailsTheEventAndEveryLaterWait) {
  server().silent_at(SmtpStage::greeting);
  SessionRecord session(server().port());
  EXPECT_EQ(vxe_check_resp(session.get()), kit::HOST_RC_TIMEOUT);
  EXPECT_EQ(session->last_error, kit::HOST_RC_TIMEOUT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vxe_check_resp(session.get()), kit::HOST_RC_TIMEOUT);
  // The time-out kept in last_error answers the second call at once. Another full wait would take
  // 200 ms and break this limit of 150.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

class ProtocolLines : public SmtpTest {
 protected:
  // What the server got after the session record's socket is closed.
  std::string sent(SessionRecord& session) {
    // Closing first ends the dialogue for the server, so the bytes read back are complete. The
    // session can send nothing after this.
    session.close();
    EXPECT_TRUE(server().wait_until_done(3000));
    return server().received();
  }
};

TEST_F(ProtocolLines, EndingsGoOutUnconvertedAfterTheText) {
  SessionRecord session(server().port());
  EXPECT_EQ(smtp_send_line(session.get(), "", 0), 0);
  EXPECT_EQ(smtp_send_line(session.get(), "MAIL FROM:<a@b", 14, LineEnd::angle_crlf), 0);
  EXPECT_EQ(smtp_send_line(session.get(), "x", 1, LineEnd::semicolon_crlf), 0);
  EXPECT_EQ(smtp_send_line(session.get(), "y", 1, LineEnd::quote_crlf), 0);
  // With no ending the line stays open, so the next text joins it on the wire as "zQUIT".
  EXPECT_EQ(smtp_send_line(session.get(), "z", 1, LineEnd::none), 0);
  // A line composed in the line buffer itself.
  std::memcpy(session->line, "QUIT", 4);
  // Source and the session's own buffer are the same memory here, so the text must survive
  // whatever the send does with that buffer.
  EXPECT_EQ(smtp_send_line(session.get(), session->line, 4), 0);
  EXPECT_EQ(sent(session), "\r\nMAIL FROM:<a@b>\r\nx;\r\ny\"\r\nzQUIT\r\n");
}

// Doubles every byte: a conversion whose output outgrows its input.
int32_t doubling_conversion(const char* src, int32_t n, char* dst, int32_t capacity, int32_t,
                            int32_t, int32_t) {
  // Refuses before writing anything; otherwise the return value is the number of bytes written, so
  // "ab" gives "aabb" and 4.
  if (2 * n > capacity) return kit::HOST_RC_FAILED;
  for (int32_t i = 0; i < n; ++i) dst[2 * i] = dst[2 * i + 1] = src[i];
  return 2 * n;
}

TEST_F(ProtocolLines, ALineThatWouldNotFitIsRefusedWhole) {
  SessionRecord session(server().port());
  // The limit counts the ending: two bytes less than the buffer plus CR LF fill it exactly, and
  // one byte more is refused.
  const std::string fits(SMTP_LINE_SIZE - 2, 'a');
  EXPECT_EQ(smtp_send_line(session.get(), fits.data(), static_cast<int32_t>(fits.size())), 0);
  const std::string one_more(SMTP_LINE_SIZE - 1, 'b');
  EXPECT_EQ(smtp_send_line(session.get(), one_more.data(), static_cast<int32_t>(one_more.size())),
            RC_TOOLONG);
  // The angle ending is three bytes long, so the longest text that fits is one byte shorter than
  // with a plain ending.
  EXPECT_EQ(smtp_send_line(session.get(), one_more.data(), SMTP_LINE_SIZE - 3,
                           LineEnd::angle_crlf),
            0);
  // Installed only now, since it would double the lines above as well. The 600 bytes fit as they
  // stand but become 1200, so the limit applies to the converted text.
  host().set_service_fn(4, 14, &doubling_conversion);
  const std::string grows(600, 'c');
  EXPECT_EQ(smtp_send_line(session.get(), grows.data(), 600), RC_TOOLONG);
  // Neither refused line left a single byte on the wire, not even a cut-off part.
  EXPECT_EQ(sent(session), fits + "\r\n" + std::string(SMTP_LINE_SIZE - 3, 'b') + ">\r\n");
}

TEST(ProtocolLineEncoding, TextIsConvertedFromTheSessionEncodingAndTheEndingIsNot) {
  ScriptedSmtpServer server;
  kit::HostConfig config = short_timeout(2000);
  // Set before the host is built from the configuration, which is why this test makes its own
  // server and host instead of using the fixture.
  config.session_encoding = 1;  // ISO-8859-1
  ModuleHost module(config);
  {
    SessionRecord session(server.port());
    const char text[] = "RCPT TO:<caf\xE9@x.test";
    // The size less one leaves out the terminating null byte.
    EXPECT_EQ(smtp_send_line(session.get(), text, sizeof text - 1, LineEnd::angle_crlf), 0);
    session.close();
  }
  ASSERT_TRUE(server.wait_until_done(3000));
  // The single byte E9 is é in ISO-8859-1 and becomes the two UTF-8 bytes C3 A9; the closing
  // bracket and CR LF arrive unchanged.
  EXPECT_EQ(server.received(), "RCPT TO:<caf\xC3\xA9@x.test>\r\n");
}

}  // namespace
}  // namespace qor::test
