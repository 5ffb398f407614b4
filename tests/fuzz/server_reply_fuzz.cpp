// Server replies through the reply judge: the fuzz input is what the server sends, handed out in
// pieces by the in-process peer. Judgements follow one another (a wait for the reply or a look
// for one already there, as the second input byte chooses) until one fails or the bytes are
// used up. A reply judged good begins with a 2xx or 3xx code, the kept text and the pending
// bytes stay within their buffers, and no judgement waits without end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake_peer.h"
#include "frame/services.h"
#include "fuzz_host.h"
#include "smtp/smtp_session.h"

namespace {

using qor::fuzz::check;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 17)) return 0;
  const uint8_t polls = data[0];
  qor::fuzz::FuzzHost host;
  {
    qor::fuzz::FakePeer peer(host.host(), qor::fuzz::script_from_input(data + 1, size - 1));
    qor::SmtpSession session;
    std::memset(&session, 0, sizeof session);
    char line[qor::SMTP_LINE_SIZE + 1];
    session.line = line;
    session.wait_for_reply = 1;
    session.event_list = &session.read_event;
    check(qor::host::wqssock(1, 0x80000000u, 0, nullptr, &session.socket) == 0, "socket");
    check(qor::host::wqsconn(session.socket, "127.0.0.1", 9, 0, 0, 25) == 0 ||
              peer.connections() == 0,
          "connect");
    if (peer.connections() == 0) {
      qor::host::wqsclos(session.socket);
      return 0;
    }
    qor::host::wtgclr(&session.read_event);
    qor::host::wqsrsoc(session.socket, &session.read_event);
    for (int judgement = 0; judgement < 256; ++judgement) {
      const bool poll = (polls >> (judgement % 8)) & 1;
      qor::Status status = poll ? qor::smtp_poll(&session) : qor::vxe_check_resp(&session);
      check(session.line_len >= 0 && session.line_len <= qor::SMTP_LINE_SIZE,
            "the kept reply fits the line buffer");
      check(session.pending_len >= 0 && session.pending_len <= qor::SMTP_LINE_SIZE,
            "the pending bytes fit their buffer");
      check(session.wait_for_reply == 1, "the look for a reply restores the wait");
      if (status != 0) break;
      if (session.line_len > 0) {
        check(session.line_len >= 3 && is_digit(line[0]) && is_digit(line[1]) &&
                  is_digit(line[2]) && (line[0] == '2' || line[0] == '3'),
              "a reply judged good has a 2xx or 3xx code");
      }
    }
    qor::host::wqsureg(session.socket);
    qor::host::wqsclos(session.socket);
    check(peer.open_sockets() == 0, "the socket is closed");
  }
  host.check_all_given_back("reply judge");
  return 0;
}
