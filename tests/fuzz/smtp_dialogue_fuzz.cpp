// A whole SMTP delivery driven by fuzzed server bytes: an EMAIL reference with two recipients,
// a copy recipient, a subject, body lines and (as the first input byte chooses) an attachment
// and the extended dialogue with a login (EHLO; AUTH unset, PLAIN, LOGIN or XOAUTH2; the
// extensions and pipelining the server's bytes announce) is closed, and the in-process peer
// answers with the input. Whatever the server says, the secret never goes out or into the log
// as it is, and the
// delivery ends with a status, closes its socket, gives back every block, sends nothing but
// CR LF lines, one MAIL and at most the three recipients of the message, and reports success
// only when the whole message text went out with its end-of-data line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_peer.h"
#include "fuzz_host.h"
#include "qor/reference_api.h"

namespace {

using qor::fuzz::check;

// A small attachment file for the deliveries that carry one; made once per run.
const std::string& attachment_path() {
  static const std::string path = [] {
    std::string name = "/tmp/qorfuzz-attach-" + std::to_string(::getpid()) + ".bin";
    if (FILE* file = std::fopen(name.c_str(), "wb")) {
      for (int i = 0; i < 300; ++i) std::fputc(i & 0xFF, file);
      std::fclose(file);
    }
    std::atexit([] { ::unlink(attachment_path().c_str()); });
    return name;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 17)) return 0;
  const bool with_attachment = (data[0] & 1) != 0;
  const bool with_login = (data[0] & 2) != 0;
  static const char* const kMechanisms[] = {nullptr, "PLAIN", "LOGIN", "XOAUTH2"};
  const char* mechanism = kMechanisms[(data[0] >> 2) & 3];
  static constexpr char kSecret[] = "fuzz-Secret-7";
  qor::kit::HostConfig config;
  config.reply_timeout_ms = 10;  // the peer never sleeps; a real wait would not be reached
  qor::fuzz::FuzzHost host(config);
  host->set_option("EMAILHOST", "127.0.0.1");
  host->set_option("EMAILPORT", "25");
  if (with_login) {
    host->set_option("EMAILEHLO", "YES");
    host->set_option("EMAILAUTHCLEAR", "YES");  // the fake peer speaks no TLS
    if (mechanism != nullptr) host->set_option("EMAILAUTH", mechanism);
  }
  qor::fuzz::FakePeer peer(host.host(), qor::fuzz::script_from_input(data + 1, size - 1));
  qor::Status status = 0;
  {
    qor::kit::EmailReference mail(host.host(), "FUZZ");
    std::string options =
        "TO=('a@b.example' 'Some One <c@d.example>') CC='e@f.example' SUBJECT='Fuzzed "
        "dialogue' EMAILSYS=SMTP";
    if (with_attachment) options += " ATTACH='" + attachment_path() + "'";
    if (with_login) options += std::string(" EMAILID='user@b.example' EMAILPW='") + kSecret + "'";
    check(mail.assign("", options).ok(), "assign");
    check(mail.open().ok(), "open");
    check(mail.write("First line of the body.").ok(), "write");
    check(mail.write(".a line that begins with a period").ok(), "write");
    check(mail.write("").ok(), "write");
    status = mail.close().status;
    mail.deassign();
  }
  check(peer.open_sockets() == 0, "the socket is closed");
  host.check_all_given_back("delivery");
  // Whatever the server says, the client writes only the dialogue of this one message.
  const std::string& sent = peer.sent();
  size_t mails = 0, recipients = 0;
  for (size_t at = 0; (at = sent.find('\n', at)) != std::string::npos; ++at) {
    check(at > 0 && sent[at - 1] == '\r', "every line sent ends with CR LF");
  }
  for (size_t at = 0; (at = sent.find("\r\nMAIL FROM:", at)) != std::string::npos; ++at) ++mails;
  for (size_t at = 0; (at = sent.find("\r\nRCPT TO:", at)) != std::string::npos; ++at) {
    ++recipients;
  }
  check(sent.find(kSecret) == std::string::npos, "the secret goes out only in base64");
  // The server's own words are logged as it sent them; only a secret it never sent is a leak.
  const std::string server_bytes(reinterpret_cast<const char*>(data), size);
  if (server_bytes.find(kSecret) == std::string::npos) {
    for (const qor::kit::LogEntry& entry : host.host().log()) {
      check(entry.text.find(kSecret) == std::string::npos, "the secret is never logged");
    }
    for (const std::string& insert : host.host().inserts()) {
      check(insert.find(kSecret) == std::string::npos, "the secret is in no message insert");
    }
  }
  check(mails <= 1, "one message at most");
  check(recipients <= 3, "no recipient beyond the three of the message");
  if (status == 0) {
    check(peer.sent().find("\r\n.\r\n") != std::string::npos,
          "a message reported as delivered went out whole");
  }
  return 0;
}
