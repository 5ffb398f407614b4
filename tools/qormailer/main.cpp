// qormailer: the mailer program of the mailer road.
//
//   qormailer ENCODED-SUBJECT TO CC TYPE CHARSET ATTACH  < body
//
// The six words come from the EMAIL module exactly as it builds them; none of them is ever read
// as an option, so a word that begins with "-" is data. The body lines arrive on standard input
// in UTF-8, one per line. The message is composed (see message.h) and delivered into the outbox
// ($QORMAILER_OUTBOX, else $QORROOT/outbox) or, when QORMAILER_SENDMAIL names a
// sendmail-compatible program, handed to it. The exit status is 0 when the message was delivered
// and one of the values of failure.h, with a message on standard error, when it was not.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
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
#include "mime_types.h"
#include "subject.h"
#include "../qormail/terminal_text.h"

namespace qormailer {

namespace {

constexpr const char USAGE[] =
    "usage: qormailer ENCODED-SUBJECT TO CC TYPE CHARSET ATTACH < body\n"
    "  ENCODED-SUBJECT  the subject in Base64 (UTF-8), or an encoded word =?SET?B?...?=\n"
    "  TO, CC           recipient lists: 'a@x' \"B <b@y>\" ..., or one address\n"
    "  TYPE             content type of the body (empty: text/plain)\n"
    "  CHARSET          character set to send the body in (empty: utf-8)\n"
    "  ATTACH           a file, or 'path' NAME='n' EXT='e' TYPE='t' ... for several\n"
    "Delivers into $QORMAILER_OUTBOX (else $QORROOT/outbox), or through the sendmail-compatible\n"
    "program $QORMAILER_SENDMAIL. Every word is data; none is an option.\n"
    "The From address is $QORMAILER_FROM (one address, a display name allowed) when set, else\n"
    "the user's login name at this host: the module passes no sender to the mailer.\n";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body lines joined with line feeds; a line that ended with CR LF loses the CR.
std::string body_text(const std::string& input) {
  std::string body;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    std::string line = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    body += line + "\n";
    at = end == std::string::npos ? input.size() : end + 1;
  }
  return body;
}

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  for (char* c = host; *c != '\0'; ++c) {
    bool fits = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                *c == '.' || *c == '-';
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

// Converts the UTF-8 body to the charset asked for; stays UTF-8 when that is not possible.
void label_body(Message& message, const std::string& body, const std::string& wanted) {
  std::string charset = mime_charset(wanted.empty() ? "utf-8" : wanted);
  message.body = body;
  message.charset = "utf-8";
  if (charset == "utf-8") return;
  if (charset == "us-ascii" && is_ascii(body)) {
    message.charset = charset;
    return;
  }
  if (std::optional<std::string> converted = convert_charset(body, "UTF-8", charset)) {
    message.body = *converted;
    message.charset = charset;
    return;
  }
  std::cerr << "qormailer: the body cannot be sent in " << wanted << "; it is sent in utf-8\n";
}

// The From header: QORMAILER_FROM when set (one address, read as a recipient is read), else
// the login name at this host.
std::string from_address(const std::string& host) {
  const std::string wanted = environment("QORMAILER_FROM");
  if (wanted.find_first_not_of(' ') == std::string::npos) return user_name() + "@" + host;
  std::vector<Recipient> from = split_address_list(wanted);
  if (from.size() != 1) throw Failure(EXIT_DATA, "QORMAILER_FROM must hold one address: " + wanted);
  return from[0].header;
}

AttachedFile attached_file(const AttachSpec& wanted) {
  std::ifstream in(wanted.path, std::ios::binary);
  if (!in) {
    throw Failure(EXIT_NO_INPUT,
                  "cannot read the attachment " + wanted.path + ": " + std::strerror(errno));
  }
  AttachedFile file;
  file.bytes = read_all(in);
  if (in.bad()) throw Failure(EXIT_NO_INPUT, "cannot read the attachment " + wanted.path);
  file.mail_name = wanted.mail_name();
  std::string charset;
  if (!wanted.content_type.empty()) {
    file.content_type = checked_content_type(wanted.content_type, &charset);
  } else {
    file.content_type = content_type_for_extension(wanted.ext);
    if (file.content_type.empty()) {
      bool text = file.bytes.find('\0') == std::string::npos && is_utf8(file.bytes);
      file.content_type = text ? "text/plain" : "application/octet-stream";
    }
  }
  if (!is_textual(file.content_type)) return file;
  if (!wanted.outencoding.empty()) {
    std::string from = mime_charset(wanted.encoding.empty() ? "utf-8" : wanted.encoding);
    std::string to = mime_charset(wanted.outencoding);
    std::optional<std::string> converted = convert_charset(file.bytes, from, to);
    if (!converted) {
      throw Failure(EXIT_DATA, "cannot convert the attachment " + wanted.path + " from " + from +
                                   " to " + to);
    }
    file.bytes = *converted;
    file.charset = to;
  } else if (!wanted.encoding.empty()) {
    file.charset = mime_charset(wanted.encoding);
  } else if (!charset.empty()) {
    file.charset = charset;
  } else if (is_ascii(file.bytes)) {
    file.charset = "us-ascii";
  } else if (is_utf8(file.bytes)) {
    file.charset = "utf-8";
  }
  return file;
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
  std::string body = body_text(read_all(std::cin));
  completion.require();
  if (is_textual(type)) {
    label_body(message, body, type_charset.empty() ? charset_word : type_charset);
  } else {
    message.body = body;
  }
  for (const AttachSpec& wanted : parse_attach(attach_word)) {
    message.attachments.push_back(attached_file(wanted));
  }

  const std::string host = host_name();
  const std::time_t now = std::time(nullptr);
  message.date = rfc5322_date(now);
  message.from = from_address(host);
  message.message_id = message_id(now, host);
  const std::string text = compose(message);

  const std::string sendmail = environment("QORMAILER_SENDMAIL");
  if (!sendmail.empty()) {
    std::vector<std::string> envelope;
    for (const auto* list : {&message.to, &message.cc}) {
      for (const Recipient& r : *list) envelope.push_back(r.address);
    }
    deliver_to_sendmail(sendmail, text, envelope);
    std::cerr << "qormailer: message handed to " << sendmail << " for " << envelope.size()
              << (envelope.size() == 1 ? " recipient\n" : " recipients\n");
    return EXIT_DELIVERED;
  }
  std::string outbox = environment("QORMAILER_OUTBOX");
  if (outbox.empty() && !environment("QORROOT").empty()) outbox = environment("QORROOT") + "/outbox";
  if (outbox.empty()) {
    throw Failure(EXIT_CANT_CREATE, "no outbox: set QORMAILER_OUTBOX or QORROOT");
  }
  const std::string stored = deliver_to_outbox(text, outbox);
  std::cerr << "qormailer: message stored in " << stored << "\n";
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
