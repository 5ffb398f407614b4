// qormailer: the mailer program of the mailer road.
//
//   qormailer ENCODED-SUBJECT TO CC TYPE CHARSET ATTACH  < body
//
// The six words come from the EMAIL module exactly as it builds them; none of them is ever read
// as an option, so a word that begins with "-" is data. The body lines arrive on standard input
// in UTF-8, one per line. The message is composed (see message.h) and delivered into the outbox
// ($QORMAILER_OUTBOX, else the default of outbox_default.h) or, when QORMAILER_SENDMAIL names a
// sendmail-compatible program, handed to it. The exit status is 0 when the message was delivered
// and one of the values of failure.h, with a message on standard error, when it was not.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "address_list.h"
#include "attach_text.h"
#include "charsets.h"
#include "completion_mark.h"
#include "delivery.h"
#include "failure.h"
#include "message.h"
#include "message_input.h"
#include "outbox_default.h"
#include "spool.h"
#include "subject.h"
#include "../qormail/terminal_text.h"
#include "qor/qualified_name.h"

namespace qormailer {

namespace {

constexpr const char USAGE[] =
    "usage: qormailer ENCODED-SUBJECT TO CC TYPE CHARSET ATTACH < body\n"
    "  ENCODED-SUBJECT  the subject in Base64 (UTF-8), or an encoded word =?SET?B?...?=\n"
    "  TO, CC           recipient lists: 'a@x' \"B <b@y>\" ..., or one address\n"
    "  TYPE             content type of the body (empty: text/plain)\n"
    "  CHARSET          character set to send the body in (empty: utf-8)\n"
    "  ATTACH           a file, or 'path' NAME='n' EXT='e' TYPE='t' ... for several\n"
    "Delivers into $QORMAILER_OUTBOX (else $QORROOT/outbox; an installed root: the user's\n"
    "~/.local/share/qormail/outbox), or through the sendmail-compatible\n"
    "program $QORMAILER_SENDMAIL. Every word is data; none is an option.\n"
    "The From address is $QORMAILER_FROM (one address, a display name allowed) when set, else\n"
    "the user's login name at this host: the module passes no sender to the mailer. With\n"
    "$QORMAILER_SENDMAIL, $QORMAILER_FROM's address is the envelope sender too (-f).\n"
    "A pipe given as an attachment is read up to $QORMAILER_PIPE_LIMIT bytes (1 GiB), waiting\n"
    "at most $QORMAILER_PIPE_TIMEOUT seconds (60) each time for a program to write to it.\n";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The host's fully qualified name (the resolver's canonical name when the system name has no
// dot), for the default From address and the Message-ID; "localhost" when the name holds a
// character an address may not.
std::string host_name() {
  std::string host = qor::kit::qualified_host_name(qor::kit::QUALIFIED_NAME_WAIT_MS);
  if (host.empty()) return "localhost";
  for (char c : host) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
    if (!fits) return "localhost";
  }
  return host;
}

std::string user_name() {
  std::string user;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr) user = entry->pw_name;
  if (user.empty()) user = environment("USER");
  for (char c : user) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (!fits) return "qormail";
  }
  return user.empty() ? "qormail" : user;
}

std::string rfc5322_date(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return text;
}

std::string message_id(std::time_t now, const std::string& host) {
  std::random_device device;
  std::ostringstream id;
  id << now << '.' << ::getpid() << '.' << std::hex << device() << device() << '@' << host;
  return id.str();
}

// The subject as UTF-8: bytes that are not UTF-8 are taken as ISO-8859-1 rather than lost.
std::string utf8_text(const std::string& bytes) {
  if (is_utf8(bytes)) return bytes;
  std::optional<std::string> converted = convert_charset(bytes, "ISO-8859-1", "UTF-8");
  return converted ? *converted : bytes;
}

// The sender given in QORMAILER_FROM (one address, read and checked as a recipient is read),
// or nothing when it is unset or blank.
std::optional<Recipient> wanted_sender() {
  const std::string wanted = environment("QORMAILER_FROM");
  if (wanted.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  std::vector<Recipient> from = split_address_list(wanted);
  if (from.size() != 1) throw Failure(EXIT_DATA, "QORMAILER_FROM must hold one address: " + wanted);
  return from[0];
}

int run(char** words) {
  const std::string subject_word = words[0], to_word = words[1], cc_word = words[2],
                    type_word = words[3], charset_word = words[4], attach_word = words[5];
  CompletionMark completion;
  Message message;
  message.subject = utf8_text(decode_subject(subject_word));
  message.to = split_address_list(to_word);
  message.cc = split_address_list(cc_word);
  if (message.to.empty() && message.cc.empty()) {
    throw Failure(EXIT_DATA, "the message has no recipient (TO and CC are empty)");
  }

  std::string type_charset;
  std::string type = type_word.find_first_not_of(' ') == std::string::npos
                         ? "text/plain"
                         : checked_content_type(type_word, &type_charset);
  if (type.compare(0, 10, "multipart/") == 0 || type.compare(0, 8, "message/") == 0) {
    throw Failure(EXIT_DATA, "the body cannot be labelled " + type + ": it is not composite");
  }
  message.content_type = type;

  const std::string sendmail = environment("QORMAILER_SENDMAIL");
  std::string outbox = environment("QORMAILER_OUTBOX");
  if (sendmail.empty() && outbox.empty()) outbox = default_outbox();
  // The body and the attachments wait on disk, in the outbox's tmp/ when there is an outbox.
  const std::string spools = sendmail.empty() ? outbox_spool_folder(outbox) : temporary_folder();
  SpooledText body = read_body(STDIN_FILENO, spools);
  completion.require();
  if (is_textual(type)) {
    label_body(message, std::move(body), type_charset.empty() ? charset_word : type_charset,
               spools);
  } else {
    message.body = std::move(body);
  }
  for (const AttachSpec& wanted : parse_attach(attach_word)) {
    message.attachments.push_back(attached_file(wanted, spools));
  }

  const std::string host = host_name();
  const std::time_t now = std::time(nullptr);
  message.date = rfc5322_date(now);
  const std::optional<Recipient> sender = wanted_sender();
  message.from = sender ? sender->header : user_name() + "@" + host;
  message.message_id = message_id(now, host);
  const Composer text = [&message](Output& out) { compose(message, out); };

  if (!sendmail.empty()) {
    std::vector<std::string> envelope;
    for (const auto* list : {&message.to, &message.cc}) {
      for (const Recipient& r : *list) envelope.push_back(r.address);
    }
    // The envelope sender is the From address when one was given, else sendmail's own default.
    deliver_to_sendmail(sendmail, text, sender ? sender->address : "", envelope);
    std::cerr << "qormailer: message handed to " << qormail::terminal_text(sendmail) << " for "
              << envelope.size() << (envelope.size() == 1 ? " recipient\n" : " recipients\n");
    return EXIT_DELIVERED;
  }
  const std::string stored = deliver_to_outbox(text, outbox);
  std::cerr << "qormailer: message stored in " << qormail::terminal_text(stored) << "\n";
  return EXIT_DELIVERED;
}

}  // namespace

}  // namespace qormailer

int main(int argc, char** argv) {
  using namespace qormailer;
  if (argc != 7) {
    std::cerr << "qormailer: expected six words, got " << argc - 1 << "\n" << USAGE;
    return EXIT_USAGE;
  }
  // The host's qualified name is needed once the input is read; the resolver works meanwhile.
  qor::kit::start_host_name_lookup();
  try {
    return run(argv + 1);
  } catch (const Failure& failure) {
    std::cerr << "qormailer: " << qormail::terminal_text(failure.what()) << "\n";
    return failure.status();
  } catch (const std::exception& error) {
    std::cerr << "qormailer: " << qormail::terminal_text(error.what()) << "\n";
    return EXIT_SOFTWARE;
  }
}
