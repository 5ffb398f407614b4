// The host kit's sockets and events: IPv4 and IPv6 connections, sends gathered until a wait, a
// receive or a full buffer, TCP_NODELAY, the wait's time-out, a peer that closes, the look for
// input, and descriptors given back on every path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "session_fixture.h"

namespace qor::test {
namespace {

// A listening socket of the test's own, so that the test sees the raw stream.
class RawPeer {
 public:
  explicit RawPeer(int family) {
    listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed, so the port asked for is 0 and the system picks
    // a free one.
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_loopback;
      size = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&address);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *four;
    }
    // The steps run in this order and stop at the first failure, leaving ok_ false without failing
    // the test; the caller decides whether a missing address family matters.
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
          ::listen(listen_, 1) == 0 &&
          ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~RawPeer() {
    if (peer_ >= 0) ::close(peer_);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Waits at most two seconds. If nobody connects, peer_ stays -1 and callers see the failure in
  // the returned value.
  int accept() {
    pollfd look{listen_, POLLIN, 0};
    if (::poll(&look, 1, 2000) == 1) peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  // What has arrived within `ms`, without waiting for more once something came.
  std::string take(int ms, size_t at_least = 1) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Ends when at_least bytes are in, when time is up, or when the other end closes. An empty
    // result after the full time is how a test shows that nothing was written.
    while (got.size() < at_least && std::chrono::steady_clock::now() < deadline) {
      pollfd look{peer_, POLLIN, 0};
      if (::poll(&look, 1, 20) != 1) continue;
      char chunk[65536];
      ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  // The result is dropped on purpose, and MSG_NOSIGNAL keeps a closed connection from ending the
  // test program with SIGPIPE.
  void say(const std::string& text) { (void)!::send(peer_, text.data(), text.size(), MSG_NOSIGNAL); }
  void hang_up() {
    ::close(peer_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    peer_ = -1;
  }

 private:
  int listen_ = -1;
  int peer_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

class HostSockets : public SmtpTest {
 protected:
  // The host's configured time-out in milliseconds, which the time-out test below measures.
  HostSockets() : SmtpTest(300) {}

  // Hands the socket back even when the connection was expected to fail, because the caller still
  // has to close it.
  int32_t connect_to(const std::string& server, int port, Status expected = 0) {
    int32_t socket = 0;
    EXPECT_EQ(host::wqssock(1, 0x80000000u, 0, nullptr, &socket), 0);
    EXPECT_EQ(host::wqsconn(socket, server.data(), static_cast<int32_t>(server.size()), 0, 0, port),
              expected);
    return socket;
  }
};

TEST_F(HostSockets, ConnectsOverIpv4AndIpv6) {
  const int before = open_descriptors();
  struct Case {
    int family;
    const char* server;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET, "localhost"},
                        Case{AF_INET6, "::1"}, Case{AF_INET6, "[::1]"}}) {
    SCOPED_TRACE(c.server);
    // Made anew in each pass, so its descriptors are closed at the end of the pass, on the
    // continue path too, and the final count can match.
    RawPeer peer(c.family);
    if (!peer.ok()) {
      ASSERT_EQ(c.family, AF_INET6) << "no IPv4 loopback";
      continue;  // this machine has no IPv6 loopback
    }
    int32_t socket = connect_to(c.server, peer.port());
    // The system completes a connection to a listening socket before it is accepted, so connecting
    // first and accepting afterwards in one thread does not block.
    ASSERT_GE(peer.accept(), 0);
    EXPECT_EQ(host::wqssend(socket, "EHLO\r\n", 6, 0), 0);
    // No wait or receive came after the send, so the close itself must not lose the gathered
    // bytes.
    EXPECT_EQ(host::wqsclos(socket), 0);
    EXPECT_EQ(peer.take(1000), "EHLO\r\n");
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(HostSockets, SendsWaitForAReceiveAWaitOrAFullBuffer) {
  RawPeer peer(AF_INET);
  ASSERT_TRUE(peer.ok());
  int32_t socket = connect_to("127.0.0.1", peer.port());
  ASSERT_GE(peer.accept(), 0);
  EventBlock event{};
  // The wait takes an array of pointers to events; this is an array of one.
  EventBlock* events = &event;
  ASSERT_EQ(host::wqsrsoc(socket, &event), 0);

  EXPECT_EQ(host::wqssend(socket, "HELO a\r\n", 8, 0), 0);
  EXPECT_EQ(host::wqssend(socket, "MAIL b\r\n", 8, 0), 0);
  EXPECT_EQ(peer.take(100), "");  // gathered, not yet written
  int32_t count = -1;
  int32_t* list = nullptr;
  EXPECT_EQ(host::wqsgmsk(&count, &list), 0);  // a look does not write either
  host::wqsfmsk(list);
  EXPECT_EQ(peer.take(100), "");

  // The reply is sent ahead of the wait, so the wait ends on input and not at the 300 ms time-out.
  peer.say("250 ok\r\n");
  int32_t wait_area = 0;
  EXPECT_EQ(host::wtgwait(&wait_area, 1, 1, &events), 0);
  // Word 0 becomes 1 when the event is posted, and word 2 stays 0 on success; a time-out sets it
  // to something else.
  EXPECT_EQ(event.words[0], 1);
  EXPECT_EQ(event.words[2], 0);
  // Asks for 16 bytes, both 8-byte commands, since the stream may deliver them in more than one
  // piece.
  EXPECT_EQ(peer.take(1000, 16), "HELO a\r\nMAIL b\r\n");
  char reply[64];
  // Goes in as the room in the buffer and comes out as the bytes received, so it has to be set
  // again before each receive.
  int32_t length = sizeof reply;
  EXPECT_EQ(host::wqsrecv(socket, reply, &length, 0), 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), "250 ok\r\n");

  EXPECT_EQ(host::wqssend(socket, "RCPT c\r\n", 8, 0), 0);
  length = sizeof reply;
  peer.say("250 ok\r\n");
  EXPECT_EQ(host::wqsrecv(socket, reply, &length, 0), 0);  // a receive writes first
  EXPECT_EQ(peer.take(1000), "RCPT c\r\n");

  const std::string line(1000, 'x');
  // 70 sends of 1000 bytes make 70,000, more than 64 KiB (65,536). No wait or receive follows, so
  // what arrives was pushed out by the full buffer, and up to 4464 bytes may still be held back.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(host::wqssend(socket, line.data(), 1000, 0), 0);
  EXPECT_GE(peer.take(2000, 64 * 1024).size(), 64u * 1024);  // the full buffer went out

  // Connected sockets do not hold back small segments.
  bool found = false;
  // The test has only the host's socket number, so it looks through the descriptors for the one
  // whose far end is the listener's port. The accepted end does not match, as its far end has the
  // client's port.
  for (int fd = 0; fd < 1024 && !found; ++fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != peer.port()) continue;
    int nodelay = 0;
    socklen_t option_size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &option_size), 0);
    EXPECT_NE(nodelay, 0);
    found = true;
  }
  // Without this the option check could be passed over unnoticed if no descriptor matched.
  EXPECT_TRUE(found);
  EXPECT_EQ(host::wqsclos(socket), 0);
}

TEST_F(HostSockets, AWaitWithoutInputEndsAtTheTimeOutAsAFailedEvent) {
  struct Case {
    const char* option;  // EMAILTIMEOUT, or null for the host's configured 300 ms
    int at_least_ms;
    int below_ms;
  };
  // The configured case comes first because the option stays set afterwards. The upper bound of
  // 250 ms in the second case lies below the configured 300 ms, so it passes only if EMAILTIMEOUT
  // took effect.
  for (const Case& c : {Case{nullptr, 250, 2000}, Case{"0.1", 80, 250}}) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "configured");
    if (c.option != nullptr) host().set_option("EMAILTIMEOUT", c.option);
    RawPeer peer(AF_INET);
    int32_t socket = connect_to("127.0.0.1", peer.port());
    ASSERT_GE(peer.accept(), 0);
    EventBlock event{};
    EventBlock* events = &event;
    host::wqsrsoc(socket, &event);
    int32_t wait_area = 0;
    auto start = std::chrono::steady_clock::now();
    // The wait itself returns 0; the time-out shows only in the event, as the code in word 1 and a
    // value other than 0 in word 2.
    EXPECT_EQ(host::wtgwait(&wait_area, 1, 1, &events), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
    EXPECT_EQ(event.words[0], 1);
    EXPECT_EQ(event.words[1], kit::HOST_RC_TIMEOUT);
    EXPECT_NE(event.words[2], 0);
    // The registration is taken back before the event, which is local to this pass, goes out of
    // scope.
    host::wqsureg(socket);
    host::wqsclos(socket);
  }
}

TEST_F(HostSockets, APeerThatClosesPostsInputAndTheReceiveSeesNothing) {
  RawPeer peer(AF_INET);
  int32_t socket = connect_to("127.0.0.1", peer.port());
  ASSERT_GE(peer.accept(), 0);
  EventBlock event{};
  EventBlock* events = &event;
  host::wqsrsoc(socket, &event);
  peer.hang_up();
  int32_t wait_area = 0;
  EXPECT_EQ(host::wtgwait(&wait_area, 1, 1, &events), 0);
  EXPECT_EQ(event.words[0], 1);
  // A closed connection counts as input, not as a failed event; the look below lists the socket as
  // well.
  EXPECT_EQ(event.words[2], 0);
  int32_t count = 0;
  int32_t* list = nullptr;
  EXPECT_EQ(host::wqsgmsk(&count, &list), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0], socket);
  host::wqsfmsk(list);
  char reply[16];
  int32_t length = sizeof reply;
  EXPECT_EQ(host::wqsrecv(socket, reply, &length, 0), 0);
  // Success with length 0 is how a caller learns that the peer has closed.
  EXPECT_EQ(length, 0);
  host::wqsclos(socket);
}

TEST_F(HostSockets, AQuietSocketCostsALookOnlyOnce) {
  RawPeer peer(AF_INET);
  int32_t socket = connect_to("127.0.0.1", peer.port());
  ASSERT_GE(peer.accept(), 0);
  int32_t count = -1;
  int32_t* list = nullptr;
  EXPECT_EQ(host::wqsgmsk(&count, &list), 0);
  EXPECT_EQ(count, 0);
  host::wqsfmsk(list);
  // Without a flush since that look, input is not looked for again ...
  peer.say("421 bye\r\n");
  // Gives the reply time to arrive, so the count of 0 below comes from the remembered look and not
  // from a late byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host::wqsgmsk(&count, &list), 0);
  EXPECT_EQ(count, 0);
  host::wqsfmsk(list);
  // ... and after bytes went out, it is.
  EXPECT_EQ(host::wqssend(socket, std::string(70000, 'x').data(), 70000, 0), 0);
  // The 70,000 bytes overfill the buffer and force a write without any wait or receive. That
  // renews the look, which now finds the reply sent earlier.
  EXPECT_EQ(host::wqsgmsk(&count, &list), 0);
  EXPECT_EQ(count, 1);
  host::wqsfmsk(list);
  host::wqsclos(socket);
}

TEST_F(HostSockets, DescriptorsAreGivenBackOnEveryPath) {
  const int before = open_descriptors();
  int unused_port;
  {
    // The listener is closed at the end of this block, which leaves a port number that nobody
    // listens on.
    RawPeer closed(AF_INET);
    unused_port = closed.port();
  }
  int32_t refused = connect_to("127.0.0.1", unused_port, kit::HOST_RC_FAILED);
  // The failed connect has already given its descriptor back, before the close of the socket
  // number that follows.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(host::wqsclos(refused), 0);
  int32_t bad_port = connect_to("127.0.0.1", 0, kit::HOST_RC_FAILED);
  EXPECT_EQ(host::wqsclos(bad_port), 0);
  EXPECT_EQ(host::wqsclos(bad_port), kit::HOST_RC_FAILED);  // already closed
  EXPECT_EQ(open_descriptors(), before);

  RawPeer peer(AF_INET);
  {
    kit::Host other(short_timeout(300));  // a host that goes with a socket still open
    int32_t socket = 0;
    EXPECT_EQ(kit::svc::wqssock(1, 0x80000000u, 0, nullptr, &socket), 0);
    EXPECT_EQ(kit::svc::wqsconn(socket, "127.0.0.1", 9, 0, 0, peer.port()), 0);
    // Nothing accepts the connection here, so there is no third descriptor for the accepted end.
    EXPECT_EQ(open_descriptors(), before + 2);  // the peer's listening socket and this one
  }
  // The second host has gone without wqsclos, so its own clean-up must have closed the socket;
  // only the peer's listener is left.
  EXPECT_EQ(open_descriptors(), before + 1);
}

}  // namespace
}  // namespace qor::test
