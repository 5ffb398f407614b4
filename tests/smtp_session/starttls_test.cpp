// TLS on the SMTP road against the scripted server speaking TLS: STARTTLS and implicit TLS that
// succeed, and the table of what must fail before any mail command is sent (STARTTLS not
// offered or refused, bytes injected after its 220, a server that closes during the handshake,
// certificates with the wrong name, expired, self-signed or from an unknown CA, old protocol
// versions, a wrong pin), each with its reason. The keywords of the EHLO before TLS must be gone
// after it, and without EMAILPORT the mode chooses the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "session_fixture.h"
#include "smtp/ehlo.h"
#include "smtp/starttls.h"
#include "smtp/vxesmtp.h"
#include "test_certificates.h"

namespace qor::test {
namespace {

// The two EHLO replies share no keyword: SIZE and STARTTLS stand only in the first, AUTH only in
// the second. A test can therefore tell from a single keyword which reply the session's table came
// from.
const char kOffersStarttls[] = "250-scripted.test\r\n250-SIZE 1000\r\n250 STARTTLS\r\n";
const char kAfterTls[] = "250-scripted.test\r\n250 AUTH PLAIN\r\n";

// Reduces each received line to its command word by cutting at the first space or colon, so "MAIL
// FROM:<a>" gives "MAIL" and a line with neither is kept whole. It stops once DATA is added,
// because the lines after that are message text and would otherwise be counted as commands.
std::vector<std::string> verbs(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    std::string verb = line.substr(0, line.find_first_of(" :"));
    found.push_back(verb);
    if (verb == "DATA") break;
  }
  return found;
}

// Whether something accepts connections at the address and port.
bool listened_on(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return accepted;
}

// Fixture with a message of one recipient and one line of text, which is why the expected command
// lists hold exactly one RCPT.
class Tls : public SmtpTest {
 protected:
  Tls() : SmtpTest(2000) {
    message_.set(FIELD_TO, "'a@x.test'");
    message_.set(FIELD_FROM, "sender@x.test");
    message_.add_line("Over TLS.");
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test of this fixture reads
    // certificate files that were not made.
    if (!certificates().made()) GTEST_SKIP() << "python3-cryptography is needed to make certificates";
  }
  const TestCertificates& certificates() { return TestCertificates::get(); }
  // Builds the server's TLS settings from a file stem: "expired" gives expired.pem and expired.key
  // in the certificate folder. The other fields keep their defaults (any protocol version, TLS
  // only after STARTTLS), and a test changes them on the returned copy.
  ScriptedTls identity(const std::string& stem) {
    ScriptedTls tls;
    tls.certificate_file = certificates().certificate(stem);
    tls.key_file = certificates().key(stem);
    return tls;
  }
  std::string reason(Status status) { return host().describe_status(status); }
  TestMessage message_;
};

TEST_F(Tls, StartTlsDeliversAndSendsEhloAgain) {
  server().tls(identity("server"));
  // The replies are used in turn: the first EHLO gets the offer, the EHLO repeated over TLS gets
  // the second text.
  server().replies(SmtpStage::helo, {kOffersStarttls, kAfterTls});
  host().set_option("EMAILTLS", "starttls");
  host().set_option("EMAILCAFILE", certificates().ca());
  // Taken before the delivery, so that the check after it can compare against the blocks the host
  // held already.
  int64_t blocks = host().live_blocks();
  EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0) << reason(0);
  expect_all_given_back(blocks);
  EXPECT_TRUE(server().tls_established());
  EXPECT_EQ(server().plain_after_starttls(), "") << "bytes followed STARTTLS in the clear";
  EXPECT_EQ(verbs(server().received_lines()),
            (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "MAIL", "RCPT", "DATA"}));
  EXPECT_NE(server().received().find("\r\nOver TLS.\r\n"), std::string::npos);
  // Message 24 is the warning that the tests below expect when verification is off; a verified
  // session must not log it.
  EXPECT_FALSE(log_has(MSG_GROUP_MODULE, 24));
}

TEST_F(Tls, TheKeywordsOfBeforeTlsAreForgotten) {
  server().tls(identity("server"));
  server().replies(SmtpStage::helo, {kOffersStarttls, kAfterTls});
  // Opens the dialogue directly instead of through a whole delivery, so the session record is
  // still there afterwards and its keyword table and socket can be examined.
  SessionRecord session(server().port());
  TlsSettings settings{};
  settings.mode = TlsMode::starttls;
  settings.verify = true;
  std::string ca = certificates().ca();
  // The path is copied without a terminating zero; the length set next tells how many bytes count.
  std::copy(ca.begin(), ca.end(), settings.ca_file);
  settings.ca_file_len = static_cast<int32_t>(ca.size());
  ASSERT_EQ(smtp_open_dialogue(session.get(), settings, ServerName{"127.0.0.1", 9}, "me.test", 7,
                               false),
            0);
  const EhloKeywords& table = session->extensions;
  EXPECT_EQ(table.extended, 1);
  EXPECT_FALSE(ehlo_offers(&table, "SIZE"));
  EXPECT_FALSE(ehlo_offers(&table, "STARTTLS"));
  EXPECT_TRUE(ehlo_offers_parameter(&table, "AUTH", "PLAIN"));
  char text[256];
  // Goes in as the size of the buffer, 256, and comes back as the length of the text, which is why
  // the string below is built from it and not from a terminator.
  int32_t length = sizeof text;
  ASSERT_EQ(host::wqstlsq(session->socket, text, &length), 0);
  std::string description(text, static_cast<size_t>(length));
  // A search backwards from position 0 can match only at the start, so this tests that the
  // description begins with the protocol version.
  EXPECT_EQ(description.rfind("TLSv1.3, ", 0), 0u) << description;
  EXPECT_NE(description.find("CN=localhost, verified"), std::string::npos) << description;
}

TEST_F(Tls, ImplicitTlsSpeaksTlsFromTheFirstByte) {
  // Both spellings must select the same mode. Each pass has a server of its own, since the
  // received lines pile up over all connections of one server.
  for (const char* mode : {"SSL", "implicit"}) {
    SCOPED_TRACE(mode);
    ScriptedSmtpServer peer;
    ScriptedTls tls = identity("server");
    tls.implicit = true;
    peer.tls(tls);
    peer.reply(SmtpStage::helo, kAfterTls);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option("EMAILTLS", mode);
    host().set_option("EMAILCAFILE", certificates().ca());
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0) << reason(0);
    // The server records on its own thread, so its results are read only after the connection has
    // ended.
    ASSERT_TRUE(peer.wait_until_done(3000));
    EXPECT_TRUE(peer.tls_established());
    EXPECT_EQ(verbs(peer.received_lines()),
              (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "DATA"}));
  }
}

// Every way TLS must fail: the status, a part of its message, and that the session ended
// before any command of the mail transaction.
TEST_F(Tls, FailsClosedWithItsReason) {
  struct Case {
    const char* name;
    // Runs after the loop has set the common options, so a row can replace or clear any of them.
    std::function<void(ScriptedSmtpServer&, kit::Host&)> setup;
    Status expected;
    const char* reason;
    std::vector<std::string> commands;
  };
  const auto& c = certificates();
  // Makes the setup of a row that differs only in its certificate. The setup runs later, inside
  // the loop; the captured pointer is still good then because every stem is a string literal.
  auto serve = [this](const char* stem) {
    return [this, stem](ScriptedSmtpServer& s, kit::Host&) {
      s.tls(identity(stem));
      s.replies(SmtpStage::helo, {kOffersStarttls, kAfterTls});
    };
  };
  using S = ScriptedSmtpServer;
  using H = kit::Host;
  const std::vector<std::string> until_starttls = {"EHLO", "STARTTLS"};
  const Case cases[] = {
      {"not offered", [](S& s, H&) { s.reply(SmtpStage::helo, kAfterTls); }, RC_NOTLS,
       "does not offer STARTTLS", {"EHLO"}},
      {"STARTTLS refused for now", [](S& s, H&) {
         s.reply(SmtpStage::helo, kOffersStarttls);
         // A 4xx refusal is temporary and must give RC_SMTPBUSY; the 5xx in the next row is final
         // and must give RC_SMTPFAIL. Neither server needs a certificate, as no handshake is
         // reached.
         s.reply(SmtpStage::starttls, "454 4.7.0 TLS not available\r\n");
       }, RC_SMTPBUSY, "454 4.7.0 TLS not available", until_starttls},
      {"STARTTLS refused for good", [](S& s, H&) {
         s.reply(SmtpStage::helo, kOffersStarttls);
         s.reply(SmtpStage::starttls, "502 5.5.1 not here\r\n");
       }, RC_SMTPFAIL, "502 5.5.1 not here", until_starttls},
      {"STARTTLS answered 250", [](S& s, H&) {
         s.reply(SmtpStage::helo, kOffersStarttls);
         // A 250 is a success code too, yet only 220 permits the handshake, so the session must
         // stop here with RC_NOTLS.
         s.reply(SmtpStage::starttls, "250 fine\r\n");
       }, RC_NOTLS, "answered STARTTLS with: 250 fine", until_starttls},
      {"injection after the 220", [](S& s, H&) {
         s.reply(SmtpStage::helo, kOffersStarttls);
         // Both lines leave in one send, so the extra bytes can be noticed in the clear, before
         // any handshake: hence RC_NOTLS and not the host's TLS status.
         s.reply(SmtpStage::starttls, "220 go ahead\r\n250-injected\r\n");
       }, RC_NOTLS, "possible injection", until_starttls},
      {"injection before the handshake", [this](S& s, H&) {
         s.tls(identity("server"));
         s.reply(SmtpStage::helo, kOffersStarttls);
         // Here the extra line follows 100 ms after the 220, when the client has normally begun
         // the handshake. The plain text then arrives where a TLS record is due, and the handshake
         // itself fails.
         s.reply_in_pieces(SmtpStage::starttls, {"220 go ahead\r\n", "250 injected\r\n"}, 100);
       }, kit::HOST_RC_TLS, "TLS handshake failed", until_starttls},
      {"closed during the handshake", [this](S& s, H&) {
         ScriptedTls tls = identity("server");
         tls.close_during_handshake = true;
         s.tls(tls);
         s.reply(SmtpStage::helo, kOffersStarttls);
       }, kit::HOST_RC_TLS, "closed the connection during the TLS handshake", until_starttls},
      {"wrong host name", serve("wrong-name"), kit::HOST_RC_TLS, "IP address mismatch",
       until_starttls},
      {"expired", serve("expired"), kit::HOST_RC_TLS, "certificate has expired", until_starttls},
      {"self-signed", serve("self-signed"), kit::HOST_RC_TLS, "self-signed certificate",
       until_starttls},
      {"unknown CA", serve("untrusted"), kit::HOST_RC_TLS, "unable to get local issuer",
       until_starttls},
      {"system store only", [&](S& s, H& h) {
         // Same good certificate as in the successful tests; without the CA file only the system
         // store is left, and it does not know the test CA.
         serve("server")(s, h);
         h.clear_option("EMAILCAFILE");
       }, kit::HOST_RC_TLS, "unable to get local issuer", until_starttls},
      {"TLS 1.1 at most", [this](S& s, H&) {
         ScriptedTls tls = identity("server");
         tls.max_version = TLS1_1_VERSION;
         s.tls(tls);
         s.replies(SmtpStage::helo, {kOffersStarttls, kAfterTls});
       }, kit::HOST_RC_TLS, "protocol", until_starttls},
      {"wrong pin", [&](S& s, H& h) {
         // The served certificate is self-signed while the pin is that of server.pem, so the
         // reason must name the pin and not the chain.
         serve("self-signed")(s, h);
         h.set_option("EMAILTLSFINGERPRINT", c.fingerprint());
       }, kit::HOST_RC_TLS, "not the pinned", until_starttls},
      {"pin not hexadecimal", [&](S& s, H& h) {
         serve("server")(s, h);
         // Replacing two digits by "zz" keeps the length at 64, so only the check of the digits
         // can refuse it. The expected commands show that this happens after STARTTLS was sent.
         h.set_option("EMAILTLSFINGERPRINT", "zz" + c.fingerprint().substr(2));
       }, kit::HOST_RC_TLS, "is not 64 hexadecimal digits", until_starttls},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedSmtpServer peer;
    // The host lives through all rows, so every option a row may touch is set again here;
    // otherwise the cleared CA file or the pin of one row would decide the next.
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option("EMAILTLS", "STARTTLS");
    host().set_option("EMAILCAFILE", c.ca());
    host().clear_option("EMAILTLSFINGERPRINT");
    row.setup(peer, host());
    // Counted after the server exists, because it runs in this process and its own descriptors
    // count too. For the same reason the comparison below waits until the connection has ended:
    // the server's end of it must be closed as well.
    const int descriptors = open_descriptors();
    int64_t blocks = host().live_blocks();
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    EXPECT_EQ(status, row.expected);
    EXPECT_NE(reason(status).find(row.reason), std::string::npos) << reason(status);
    EXPECT_EQ(message_.file()->aborted, 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000)) << "the connection was left open";
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(verbs(peer.received_lines()), row.commands);
  }
}

// A pin replaces the chain and name checks; verify off checks nothing and warns at every use.
TEST_F(Tls, APinOrVerifyOffAcceptsACertificateNoCaVouchesFor) {
  struct Case {
    const char* name;
    // Null leaves EMAILTLSVERIFY unset, so the first row shows the pin at work under default
    // verification.
    const char* verify;
    bool pin;
    bool warns;
  };
  const Case cases[] = {
      {"pinned", nullptr, true, false},
      {"verify off", "NO", false, true},
      {"verify off and pinned", "no", true, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Two deliveries with the log cleared before each: a warning given only the first time would
    // fail the second pass.
    for (int use = 0; use < 2; ++use) {
      ScriptedSmtpServer peer;
      ScriptedTls tls = identity("server");
      peer.tls(tls);
      peer.replies(SmtpStage::helo, {kOffersStarttls, kAfterTls});
      host().clear_log();
      host().set_option("EMAILPORT", std::to_string(peer.port()));
      host().set_option("EMAILTLS", "STARTTLS");
      host().clear_option("EMAILCAFILE");  // the system store does not know the test CA
      if (row.verify != nullptr) host().set_option("EMAILTLSVERIFY", row.verify);
      if (row.pin) {
        std::string pin;
        // Puts a colon between pairs of digits: "a1b2" becomes "a1:b2", and the 64 digits become
        // 95 characters.
        for (size_t i = 0; i < certificates().fingerprint().size(); i += 2) {
          if (!pin.empty()) pin += ':';
          pin += certificates().fingerprint().substr(i, 2);
        }
        host().set_option("EMAILTLSFINGERPRINT", pin);  // upper case with colons is the same pin
        // The cast to unsigned char is needed because toupper is undefined for negative values;
        // digits and colons pass through unchanged.
        for (char& ch : pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        host().set_option("EMAILTLSFINGERPRINT", pin);
      }
      EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0) << reason(0);
      ASSERT_TRUE(peer.wait_until_done(3000));
      EXPECT_TRUE(peer.tls_established());
      EXPECT_EQ(log_has(MSG_GROUP_MODULE, 24, "127.0.0.1"), row.warns);
    }
    host().clear_option("EMAILTLSVERIFY");
    host().clear_option("EMAILTLSFINGERPRINT");
  }
}

TEST_F(Tls, UnknownOptionValuesAreRefusedBeforeConnecting) {
  // The two fingerprint literals join into one value of 129 digits. All are hexadecimal, so it is
  // the length that is wrong, and unlike the "zz" pin above it must be refused before connecting.
  const char* const settings[][2] = {
      {"EMAILTLS", "YES"}, {"EMAILTLS", "TLS"}, {"EMAILTLSVERIFY", "maybe"},
      {"EMAILTLSFINGERPRINT", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting[0]);
    host().set_option(setting[0], setting[1]);
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    EXPECT_EQ(status, RC_BADVALUE);
    EXPECT_NE(reason(status).find(setting[0]), std::string::npos) << reason(status);
    // Leaves only one bad option in force at a time, so the option named in the message is the one
    // under test.
    host().clear_option(setting[0]);
  }
  EXPECT_EQ(server().connections(), 0);
}

// Without EMAILPORT the session connects to the port of the mode. Nothing listens there on a
// loopback address of its own, so the refused connection names the port that was tried.
TEST_F(Tls, WithoutEmailPortTheModeChoosesThePort) {
  const std::pair<const char*, int> cases[] = {{"NONE", 25}, {"STARTTLS", 587}, {"SSL", 465}};
  const char kAddress[] = "127.77.0.1";
  host().set_option("EMAILHOST", kAddress);
  // An explicit port would win over the mode's default and hide what is tested.
  host().clear_option("EMAILPORT");
  for (const auto& [mode, port] : cases) {
    SCOPED_TRACE(mode);
    // The skip ends the whole test, not just this mode, so later modes are not tried either.
    if (listened_on(kAddress, port)) GTEST_SKIP() << "a server listens on port " << port;
    host().set_option("EMAILTLS", mode);
    host().set_inserts({});
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    EXPECT_TRUE(status_is_error(status));
    // The closing colon ends the number: "port 25:" cannot be found in a text that names port
    // 2525.
    const std::string where = std::string(kAddress) + " port " + std::to_string(port) + ":";
    EXPECT_TRUE(log_has(MSG_GROUP_MODULE, 5));  // the connection failed
    EXPECT_NE(reason(status).find(where), std::string::npos) << reason(status);
  }
}

// Checks the same mapping on the function alone, so it is covered even where the test above is
// skipped for want of certificates or a free port.
TEST(TlsDefaultPort, FollowsTheMode) {
  TlsSettings settings{};
  const std::pair<TlsMode, int32_t> cases[] = {
      {TlsMode::none, 25}, {TlsMode::starttls, 587}, {TlsMode::implicit, 465}};
  for (const auto& [mode, port] : cases) {
    settings.mode = mode;
    EXPECT_EQ(smtp_tls_default_port(settings), port);
  }
}

}  // namespace
}  // namespace qor::test
