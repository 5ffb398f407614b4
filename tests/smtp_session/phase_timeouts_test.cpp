// The time-outs of the dialogue's phases: each phase option cuts off a server that falls silent
// in that phase, a server that trickles a reply is cut off by the bound of the whole reply, the
// overall deadline ends a delivery that no single bound would (a password command's wait too), a
// refusal keeps its words when the QUIT after it goes unanswered, a connect that is never answered
// and a server that stops reading the message text are cut off, and an option that is not a
// number of seconds is refused. Every session still gives back everything it took.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A loopback listener of the test's own, for the faults the scripted server does not play.
class Listener {
 public:
  explicit Listener(int backlog, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Connections of the test's own that fill the queue of a listener nobody accepts on, so that
  // the next connect is never answered.
  void fill_queue(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients_.push_back(fd);
    }
    ::usleep(100 * 1000);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// A server that answers every command with 250 (DATA with 354) and then reads no more of the
// message text, until the test is over.
class StopsReadingAtText {
 public:
  StopsReadingAtText() : listener_(1, 4096) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StopsReadingAtText() {
    over_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  bool wait_readable(int fd) {
    for (int slice = 0; slice < 200 && !over_; ++slice) {  // at most 10 s
      pollfd look{fd, POLLIN, 0};
      if (::poll(&look, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!wait_readable(listener_.fd())) return;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::send(fd, "220 ready\r\n", 11, MSG_NOSIGNAL);
    std::string input;
    char chunk[256];
    bool in_text = false;
    while (!in_text && wait_readable(fd)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      input.append(chunk, static_cast<size_t>(n));
      for (size_t end = input.find("\r\n"); end != std::string::npos && !in_text;
           end = input.find("\r\n")) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 2);
        in_text = line == "DATA";
        const char* reply = in_text ? "354 go ahead\r\n" : "250 ok\r\n";
        ::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
      }
    }
    for (int slice = 0; slice < 200 && !over_; ++slice) ::usleep(50 * 1000);
    ::close(fd);
  }

  Listener listener_;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

class PhaseTimeouts : public SmtpTest {
 protected:
  // Every bound of the host is long, so only the option under test can end a session early.
  PhaseTimeouts() : SmtpTest(5000) {
    message_.set(FIELD_TO, "'a@x.test' 'b@x.test'");
    message_.set(FIELD_FROM, "sender@x.test");
    message_.add_line("A line.");
  }

  Status deliver_to(int port, long* took_ms) {
    host().set_option("EMAILPORT", std::to_string(port));
    int64_t blocks = host().live_blocks();
    host().set_inserts({});
    Clock::time_point start = Clock::now();
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    *took_ms = elapsed_ms(start);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_EQ(message_.file()->aborted, status == 0 ? 0 : 1);
    return status;
  }

  std::string message_of(Status status) { return host().describe_status(status); }

  TestMessage message_;
};

TEST_F(PhaseTimeouts, EachPhaseOptionCutsOffASilentServerInItsPhase) {
  using S = ScriptedSmtpServer;
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* option;
    std::function<void(S&)> script;
    const char* about;  // in the message of the time-out
    Options with = {};  // what the case needs besides the option: TLS, a login
    Status expected = kit::HOST_RC_TIMEOUT;
  };
  static constexpr char kOffersStarttls[] = "250-scripted.test\r\n250 STARTTLS\r\n";
  static constexpr char kOffersAuth[] = "250-scripted.test\r\n250 AUTH PLAIN\r\n";
  const Options login = {{"EMAILAUTH", "PLAIN"}, {"EMAILAUTHCLEAR", "YES"},
                         {"EMAILID", "user"}, {"EMAILPW", "pw"}};
  const std::vector<Case> cases = {
      {"EMAILGREETINGTIMEOUT", [](S& s) { s.silent_at(SmtpStage::greeting); }, "greeting"},
      {"EMAILHELOTIMEOUT", [](S& s) { s.silent_at(SmtpStage::helo); }, "EHLO or HELO"},
      {"EMAILSTARTTLSTIMEOUT", [](S& s) {
         s.reply(SmtpStage::helo, kOffersStarttls);
         s.silent_at(SmtpStage::starttls);
       }, "STARTTLS", {{"EMAILTLS", "STARTTLS"}}},
      // TLS from the first byte to a server that never answers the hello: the handshake has
      // the bound of the STARTTLS phase.
      {"EMAILSTARTTLSTIMEOUT", [](S& s) { s.silent_at(SmtpStage::greeting); },
       "no TLS handshake (STARTTLS", {{"EMAILTLS", "SSL"}}, kit::HOST_RC_TLS},
      {"EMAILAUTHTIMEOUT", [](S& s) {
         s.reply(SmtpStage::helo, kOffersAuth);
         s.silent_at(SmtpStage::other);  // AUTH
       }, "reply to AUTH", login},
      // The deadline holds for the password command too, which waits on no socket.
      {"EMAILDEADLINE", [](S& s) { s.reply(SmtpStage::helo, kOffersAuth); },
       "sleep did not finish within 0.3 s",
       {{"EMAILAUTH", "PLAIN"}, {"EMAILAUTHCLEAR", "YES"}, {"EMAILID", "user"},
        {"EMAILPWCOMMAND", "sleep 5"}},
       RC_AUTHFAIL},
      {"EMAILMAILTIMEOUT", [](S& s) { s.silent_at(SmtpStage::mail); }, "MAIL FROM"},
      {"EMAILRCPTTIMEOUT", [](S& s) { s.silent_at(SmtpStage::rcpt); }, "RCPT TO"},
      {"EMAILDATATIMEOUT", [](S& s) { s.silent_at(SmtpStage::data); }, "reply to DATA"},
      {"EMAILDOTTIMEOUT", [](S& s) { s.silent_at(SmtpStage::end_of_data); }, "final"},
      // The message was accepted before QUIT: a QUIT left unanswered costs only its bound.
      {"EMAILQUITTIMEOUT", [](S& s) { s.silent_at(SmtpStage::quit); }, nullptr, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.with.empty() ? "" : " with " + c.with[0].first));
    ScriptedSmtpServer peer;
    c.script(peer);
    host().set_option(c.option, "0.3");
    for (const auto& [name, value] : c.with) host().set_option(name, value);
    long took = 0;
    Status status = deliver_to(peer.port(), &took);
    host().clear_option(c.option);
    for (const auto& [name, value] : c.with) host().clear_option(name);
    EXPECT_EQ(status, c.expected);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2500);
    if (c.about != nullptr) {
      std::string text = message_of(status);
      EXPECT_NE(text.find(c.about), std::string::npos) << text;
      EXPECT_NE(text.find(c.option), std::string::npos) << text;
    }
    EXPECT_TRUE(peer.wait_until_done(3000));
  }
}

TEST_F(PhaseTimeouts, AReplyTrickledWithinEveryWaitIsCutOffByTheBoundOfTheWholeReply) {
  // Each piece comes 150 ms after the last, well within any one wait; the reply as a whole
  // takes 600 ms.
  struct Case {
    const char* option;
    const char* value;
  };
  for (const Case& c : {Case{"EMAILMAILTIMEOUT", "0.4"}, Case{"EMAILDEADLINE", "0.4"}}) {
    SCOPED_TRACE(c.option);
    ScriptedSmtpServer peer;
    peer.reply_in_pieces(SmtpStage::mail, {"2", "5", "0", " ok", "\r\n"}, 150);
    host().set_option("EMAILTIMEOUT", "1");  // every other bound, and each wait before this
    host().set_option(c.option, c.value);
    long took = 0;
    Status status = deliver_to(peer.port(), &took);
    host().clear_option(c.option);
    EXPECT_EQ(status, kit::HOST_RC_TIMEOUT);
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 580);
    EXPECT_NE(message_of(status).find(c.option), std::string::npos) << message_of(status);
    EXPECT_TRUE(peer.wait_until_done(3000));
  }
}

TEST_F(PhaseTimeouts, TheDeadlineEndsADeliveryWhoseEveryReplyIsInTime) {
  ScriptedSmtpServer peer;
  peer.reply_in_pieces(SmtpStage::rcpt, {"250", " ok\r\n"}, 200);  // 200 ms per recipient
  message_.set(FIELD_TO, "'a@x.test' 'b@x.test' 'c@x.test' 'd@x.test'");
  host().set_option("EMAILRCPTTIMEOUT", "0.5");
  host().set_option("EMAILDEADLINE", "0.5");
  long took = 0;
  Status status = deliver_to(peer.port(), &took);
  EXPECT_EQ(status, kit::HOST_RC_TIMEOUT);
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 750);
  EXPECT_NE(message_of(status).find("deadline"), std::string::npos) << message_of(status);
  EXPECT_TRUE(peer.wait_until_done(3000));
}

TEST_F(PhaseTimeouts, ARefusalKeepsItsWordsWhenTheQuitAfterItIsNotAnswered) {
  // QUIT after a refusal is cut off by its own bound or by the deadline; the message is still
  // the server's refusal, not the time-out of QUIT.
  for (const char* option : {"EMAILQUITTIMEOUT", "EMAILDEADLINE"}) {
    SCOPED_TRACE(option);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::mail, "550 5.7.1 sender rejected\r\n");
    peer.silent_at(SmtpStage::quit);
    host().set_option(option, "0.3");
    long took = 0;
    Status status = deliver_to(peer.port(), &took);
    host().clear_option(option);
    EXPECT_EQ(status, RC_SMTPFAIL);
    EXPECT_LT(took, 2500);
    std::string text = message_of(status);
    EXPECT_NE(text.find("550 5.7.1 sender rejected"), std::string::npos) << text;
    EXPECT_EQ(text.find(option), std::string::npos) << text;
    EXPECT_TRUE(peer.wait_until_done(3000));
  }
}

TEST_F(PhaseTimeouts, AConnectNeverAnsweredEndsAtTheConnectTimeOut) {
  Listener unanswered(0);
  unanswered.fill_queue(3);
  host().set_option("EMAILCONNECTTIMEOUT", "0.3");
  long took = 0;
  Status status = deliver_to(unanswered.port(), &took);
  EXPECT_TRUE(status_is_error(status));
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2500);
  EXPECT_TRUE(log_has(MSG_GROUP_MODULE, 5));  // the connection failed
}

TEST_F(PhaseTimeouts, AServerThatStopsReadingTheTextIsCutOffByTheBlockTimeOut) {
  StopsReadingAtText peer;
  // More text than the socket buffers of both ends hold.
  const std::string line(998, 't');
  for (int i = 0; i < 6000; ++i) message_.add_line(line);
  host().set_option("EMAILTEXTTIMEOUT", "0.3");
  long took = 0;
  Status status = deliver_to(peer.port(), &took);
  EXPECT_EQ(status, kit::HOST_RC_TIMEOUT);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  EXPECT_NE(message_of(status).find("message text"), std::string::npos) << message_of(status);
}

TEST_F(PhaseTimeouts, AnOptionThatIsNotANumberOfSecondsIsRefusedBeforeAnythingIsSent) {
  for (const char* value : {"soon", "0", "-5", "1e9", "30s"}) {
    SCOPED_TRACE(value);
    ScriptedSmtpServer peer;
    host().set_option("EMAILRCPTTIMEOUT", value);
    long took = 0;
    Status status = deliver_to(peer.port(), &took);
    EXPECT_EQ(status, kit::HOST_RC_FAILED);
    EXPECT_NE(message_of(status).find(std::string("EMAILRCPTTIMEOUT=") + value),
              std::string::npos)
        << message_of(status);
    EXPECT_EQ(peer.connections(), 0);
  }
}

}  // namespace
}  // namespace qor::test
