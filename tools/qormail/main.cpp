// qormail: sends e-mail through an EMAIL file reference of the host kit.
//
// The reference is assigned with PHYSICAL-NAME (the recipient of last resort) and the
// assignment options, opened with the --open options, and every record of standard input (or of
// -i FILE) is written to it: body lines and in-line directives alike. The end of the input closes
// the reference, which sends the message. System options come from -o NAME=VALUE, else from the
// environment variables QOR_<NAME>. The module is loaded from $QORROOT/lib/libqorvmail.so; when
// QORROOT is unset it is set to the root this program was run from (install_root.h).
//
// Exit status: 0 delivered, 75 refused for now (a warning-class status, or the mailer's exit
// status 75), 64 wrong usage, 65 a line not in the input's encoding, 1 any other failure, with
// the status's name, code and message text on standard error. Everything shown on standard
// error passes through terminal_text, so no server, mailer or input text reaches the terminal
// with its control characters.
#include <signal.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "directive_lookup.h"
#include "frame/status.h"
#include "input_encoding.h"
#include "option_text.h"
#include "host_options.h"
#include "install_root.h"
#include "open_message.h"
#include "port_option.h"
#include "progress.h"
#include "qor/host.h"
#include "qor/host_resources.h"
#include "qor/identity.h"
#include "qor/reference_api.h"
#include "record_reader.h"
#include "show_options.h"
#include "smtp_trace.h"
#include "terminal_text.h"

extern char** environ;

namespace qormail {

namespace {

constexpr int EXIT_DELIVERED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_DATA = 65;
constexpr int EXIT_TRY_LATER = 75;
constexpr int MAILER_TRY_LATER = 75;  // EX_TEMPFAIL of a mailer (sendmail's, qormailer's)

constexpr char BINARY_BODY_REFUSAL[] =
    "qormail: TYPE names a binary type, but the input is read as lines of text, which would "
    "not keep its bytes; nothing is sent. Send binary data as an attachment: "
    "attach=('FILE' TYPE='application/octet-stream') (on the SMTP road FILE may be /dev/stdin, "
    "with the body from -i FILE).";

constexpr char HELP[] = R"HELP(usage: qormail [OPTIONS] PHYSICAL-NAME [ASSIGNMENT-OPTION ...]

Sends the lines of standard input as one e-mail message. PHYSICAL-NAME is the recipient of last
resort ('' for none); each ASSIGNMENT-OPTION is KEY=VALUE: TO, CC, FROM, REPLYTO, SENDER,
SUBJECT, TYPE, ATTACH, EMAILSYS, ENCODING, LRECL, RECFM, ... A line that begins, after any
spaces, with "!EM_" and a directive name in any letter case closed by "!" (!EM_TO!, !EM_CC!,
!EM_SUBJECT!, !EM_ATTACH!, !EM_SEND!, !EM_NEWMSG!, !EM_ABORT!, ...; names may be abbreviated)
changes or sends the message instead of becoming body text. Use --no-directives for text from
outside: a directive can attach any file this user can read.

The mailer road (no EMAILSYS=SMTP) does not pass FROM, REPLYTO or SENDER to the mailer;
qormailer takes its From address from the environment variable QORMAILER_FROM.

Options:
  -o NAME=VALUE   set a system option (EMAILSYS, EMAILHOST, EMAILPORT, ...); an option not
                  given here is taken from the environment variable QOR_<NAME>, then from
                  the configuration file (~/.config/qormail/config, /etc/qormail.conf)
  -a ACCOUNT      take the options of the file's section [ACCOUNT] (else $QOR_ACCOUNT),
                  before those of [default]
  --show-options  show every system option in force and where it came from, then stop
  --open OPTIONS  options given when the reference is opened, e.g. --open "CC='x@y.example'"
  -i FILE         read the lines from FILE instead of standard input
  --input-encoding NAME
                  the input is written in NAME (latin1, windows-1252, ...; see iconv -l): each
                  line is converted to the session encoding (UTF-8); without it a line that is
                  not valid UTF-8 stops qormail with exit status 65 and nothing is sent
  --no-directives every line is body text (the same as -o EMAILNODIRECTIVES=YES)
  --trace         show the SMTP dialogue on standard error (secrets masked)
  --progress, --no-progress
                  show (or never show) a progress line on standard error; by default it is
                  shown for a message over 4 MiB when standard error is a terminal
  --help          show this text
  --version       show the version

Logging in to the SMTP server (system options, with -o or QOR_<NAME>):
  EMAILAUTH=PLAIN|LOGIN|XOAUTH2|OAUTHBEARER|NONE
                  the AUTH mechanism; unset: PLAIN or LOGIN when the server offers one and a
                  login name and a secret are known. AUTH is only sent over TLS, unless
                  EMAILAUTHCLEAR=YES
  emailid=NAME    the login name (its address part), else the EMAILID system option
  the secret      first found: emailpw=SECRET; EMAILPW (QOR_EMAILPW; with -o, as with
                  emailpw=, other users can read it in the process list); EMAILPWCOMMAND=COMMAND (the first line it
                  prints, e.g. a password manager or an OAuth2 token tool; run without a
                  shell); ~/.netrc "machine EMAILHOST login NAME password SECRET" (readable by
                  its owner only)

Time-outs (seconds, system options): EMAILCONNECTTIMEOUT (30), EMAILGREETINGTIMEOUT,
  EMAILHELOTIMEOUT, EMAILSTARTTLSTIMEOUT, EMAILAUTHTIMEOUT, EMAILMAILTIMEOUT,
  EMAILRCPTTIMEOUT, EMAILQUITTIMEOUT (300 each), EMAILDATATIMEOUT (120), EMAILTEXTTIMEOUT (180,
  each block of the message without progress), EMAILDOTTIMEOUT (600, the final "."); each bounds
  a whole reply. EMAILTIMEOUT sets every one not given; EMAILDEADLINE bounds the whole delivery.

Examples:
  # the default road: the mailer stores the message in the outbox (build/native/outbox/new/
  # in a checkout; installed, ~/.local/share/qormail/outbox/new/)
  qormail you@example.com subject="Hello" < examples/hello.txt

  # straight to an SMTP server
  qormail -o EMAILSYS=SMTP -o EMAILHOST=mail.example.com -o EMAILPORT=25 \
      you@example.com subject="Nightly report" < report.txt

  # submission on port 587 with STARTTLS, the password from ~/.netrc
  qormail -o EMAILSYS=SMTP -o EMAILHOST=smtp.example.com -o EMAILTLS=STARTTLS \
      you@example.com emailid=me@example.com subject="Report" < report.txt

  # an OAuth2 access token printed by a command
  qormail -o EMAILSYS=SMTP -o EMAILHOST=smtp.example.com -o EMAILTLS=SSL -o EMAILAUTH=XOAUTH2 \
      -o EMAILPWCOMMAND="oauth2-token --account me@example.com" \
      you@example.com emailid=me@example.com < report.txt

  # several recipients and two attachments
  qormail '' to="('ann@example.com' 'Bob <bob@example.org>')" \
      attach="('report.pdf' 'data.csv' NAME='figures')" subject="Figures" < note.txt

  # directives in the input: a second message to someone else
  printf '%s\n' 'First message.' '!EM_SEND!' '!EM_NEWMSG!' '!EM_TO!carol@example.com' \
      'Second message.' | qormail dave@example.com subject="Two messages"

TLS on the SMTP road (system options, with -o or QOR_<NAME>):
  EMAILTLS=STARTTLS|SSL|NONE
                  STARTTLS: plain connection, then TLS before anything else (refused when the
                  server does not offer it); SSL (or IMPLICIT): TLS from the first byte; NONE
                  (the default): no TLS. Unless EMAILPORT is set, the port is 587 for STARTTLS,
                  465 for SSL and 25 for NONE. Always TLS 1.2 or newer
  EMAILCAFILE=FILE
                  trust the CA certificates of this PEM file instead of the system's
  EMAILTLSFINGERPRINT=HEX
                  accept only the server certificate with this SHA-256 fingerprint (64 hex
                  digits, colons allowed; openssl x509 -noout -fingerprint -sha256), which then
                  replaces the CA and name checks
  EMAILTLSVERIFY=YES|NO
                  NO accepts any certificate, with a warning every time: anyone on the way can
                  read and change the connection
  EMAILEHLO=YES   greet with EHLO also when neither TLS nor AUTH asks for it
  EMAILHELO=NAME  the name to greet with (default: the host's fully qualified name, else the
                  address literal of the local end, such as [127.0.0.1])
  --trace shows "TLS: version, cipher, certificate subject, verified" after the handshake.

  # port 465, TLS from the first byte, a private CA
  qormail -o EMAILSYS=SMTP -o EMAILHOST=mail.example.com -o EMAILTLS=SSL \
      -o EMAILCAFILE=/etc/ssl/private-ca.pem you@example.com subject="Report" < report.txt

  # port 587 with STARTTLS, the server's certificate checked against the system's CAs
  qormail -o EMAILSYS=SMTP -o EMAILHOST=mail.example.com -o EMAILTLS=STARTTLS \
      you@example.com subject="Report" < report.txt

Exit status: 0 delivered; 75 refused for now (the server's refusal for now, or the mailer's
exit status 75: try again later); 64 wrong usage; 65 a line not in the input's encoding; 1 any
other failure, with the status's name, code and text on standard error.
)HELP";

// Every host option in force (host_options.h): -o, QOR_<NAME>, the configuration files.
// The server of the SMTP road defaults to port 25 of this machine. The port is left to the
// transport when EMAILTLS names a mode, which then chooses it (587 or 465).
void set_system_options(qor::kit::Host& host, const HostOptions& options) {
  for (const auto& [name, option] : options) host.set_option(name, option.value);
  if (options.count("EMAILHOST") == 0) host.set_option("EMAILHOST", "localhost");
  auto tls = options.find("EMAILTLS");
  bool tls_mode = tls != options.end() && !tls->second.value.empty() &&
                  strcasecmp(tls->second.value.c_str(), "NONE") != 0;
  if (options.count("EMAILPORT") == 0 && !tls_mode) host.set_option("EMAILPORT", "25");
}

// Whether EMAILSYS=SMTP is given as a system option or an assignment option. The greeting names
// this host, so its look-up is started as soon as the road is known (once the message is open
// the road is known for certain: a directive cannot change it before the delivery).
bool names_smtp_road(const qor::kit::Host& host, const CommandLine& line) {
  auto is_smtp = [](std::string value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return strcasecmp(value.c_str(), "SMTP") == 0;
  };
  if (std::optional<std::string> system = host.option("EMAILSYS"); system && is_smtp(*system)) {
    return true;
  }
  for (const std::string& option : line.assignment_options) {
    if (option.size() > 9 && strncasecmp(option.c_str(), "EMAILSYS=", 9) == 0 &&
        is_smtp(option.substr(9))) {
      return true;
    }
  }
  return false;
}

// A password given with -o or as emailpw= stands in the command line, which every user of the
// machine can read in the process list.
void warn_about_visible_secret(const CommandLine& line) {
  const char* given = nullptr;
  if (line.system_options.count("EMAILPW") != 0) given = "EMAILPW given with -o";
  for (const std::string& option : line.assignment_options) {
    if (option.size() >= 8 && strncasecmp(option.c_str(), "EMAILPW=", 8) == 0) {
      given = given != nullptr ? "EMAILPW given with -o and emailpw=" : "emailpw= on the command line";
    }
  }
  if (given == nullptr) return;
  std::cerr << "qormail: warning: " << given << " can be read by other users in the "
               "process list; use QOR_EMAILPW, EMAILPWCOMMAND or ~/.netrc instead\n";
}

// Texts the trace must not show: the password, wherever it was given.
std::vector<std::string> secrets(const qor::kit::Host& host, const CommandLine& line) {
  std::vector<std::string> found;
  if (auto value = host.option("EMAILPW")) found.push_back(*value);
  for (const std::string& option : line.assignment_options) {
    std::string key = option.substr(0, option.find('='));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "EMAILPW") found.push_back(option.substr(option.find('=') + 1));
  }
  return found;
}

// The exit status a delivery outcome calls for.
// Only the server's refusals for now (421; 450 to 452, 552, 554) and a mailer that asked to be
// tried again later (exit status 75) are worth another try; any other status, warnings such as
// "no recipient" included, means the message did not go.
int delivery_exit(qor::Status status, qor::kit::Host& host) {
  if (status == 0) return EXIT_DELIVERED;
  if (qor::status_is(status, qor::RC_SMTP421) || qor::status_is(status, qor::RC_SMTPBUSY)) {
    return EXIT_TRY_LATER;
  }
  std::optional<int> mailer_end = qor::kit::last_pipe_command_end(host);
  if (qor::status_is(status, qor::RC_MAILER) && mailer_end && WIFEXITED(*mailer_end) &&
      WEXITSTATUS(*mailer_end) == MAILER_TRY_LATER) {
    return EXIT_TRY_LATER;
  }
  return EXIT_FAILED;
}

// How much of the input had been read, for a message about running out of memory.
struct InputRead {
  uint64_t lines = 0;
  uint64_t bytes = 0;
};
InputRead input_read;

std::string input_size() {
  return std::to_string(input_read.lines) + " lines (" + std::to_string(input_read.bytes) +
         " bytes) of input read";
}

void report(const char* stage, const qor::kit::Outcome& outcome) {
  std::string text = outcome.describe();
  if (qor::status_is(outcome.status, qor::RC_NOMEM)) text += " The message was too big: " + input_size() + ".";
  std::cerr << "qormail: " << stage << ": " << terminal_text(text) << "\n";
}

// The host option EMAILNODIRECTIVES read as the module reads it: unset, empty, NO, N, OFF,
// FALSE or 0 (any case) leave directives on.
bool directives_on(const qor::kit::Host& host) {
  std::optional<std::string> value = host.option("EMAILNODIRECTIVES");
  if (!value || value->empty()) return true;
  std::string upper;
  for (char c : *value) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* off : {"NO", "N", "OFF", "FALSE", "0"}) {
    if (upper == off) return true;
  }
  return false;
}

// The iconv name of the host's session encoding.
std::string session_encoding_name(qor::kit::Host& host) {
  using Name = int32_t (*)(int32_t, int32_t, void*, int32_t*);
  auto name_of = reinterpret_cast<Name>(host.service(21, 7));  // wztxcnm
  char name[64];
  int32_t length = sizeof name;
  if (name_of == nullptr || name_of(-1, 0, name, &length) != 0 || length <= 0) return "UTF-8";
  return std::string(name, static_cast<size_t>(length));
}

constexpr char SENDER_FIELDS_NOTICE[] =
    "qormail: FROM, REPLYTO and SENDER are not passed to the mailer; qormailer takes its From "
    "address from QORMAILER_FROM";

int send(const CommandLine& line, const HostOptions& options) {
  ProgressDisplay progress(STDERR_FILENO, progress_enabled(STDERR_FILENO, line.progress, line.trace),
                           line.progress == true);
  qor::kit::HostConfig config;
  config.on_bytes_sent = [&progress](uint64_t bytes) { progress.sent(bytes); };
  qor::kit::Host host(config);
  host.set_log_sink([&progress](const qor::kit::LogEntry& entry) {
    progress.interrupt();
    std::cerr << terminal_text(entry.text) << "\n";
  });
  set_system_options(host, options);
  if (names_smtp_road(host, line)) {
    if (std::optional<std::string> problem = port_option_problem(options)) {
      std::cerr << "qormail: " << terminal_text(*problem) << "; nothing is sent\n";
      return EXIT_USAGE;
    }
    qor::kit::start_host_name_lookup();
  }
  warn_about_visible_secret(line);
  if (line.no_directives) host.set_option("EMAILNODIRECTIVES", "YES");
  const bool directives = directives_on(host);
  std::optional<InputEncoding> encoding;
  if (line.input_encoding && !lines_end_in_lf(*line.input_encoding)) {
    const std::string name = terminal_text(*line.input_encoding);
    std::cerr << "qormail: --input-encoding: the lines of " << name
              << " do not end in the byte LF at which the input is split; convert it first "
                 "(iconv -f " << name << " -t UTF-8)\n";
    return EXIT_USAGE;
  }
  try {
    encoding.emplace(line.input_encoding, session_encoding_name(host));
  } catch (const std::invalid_argument& wrong) {
    std::cerr << "qormail: --input-encoding: " << terminal_text(wrong.what()) << "\n";
    return EXIT_USAGE;
  }
  if (auto option = option_not_in_session_encoding(line.assignment_options,
                                                   session_encoding_name(host))) {
    std::cerr << "qormail: the option " << terminal_text(*option) << " is not valid "
              << terminal_text(session_encoding_name(host)) << "; nothing is sent\n";
    return EXIT_DATA;
  }

  std::string module = qor::kit::Host::default_module_path();
  std::string error;
  if (host.load_module(module, &error) != 0) {
    std::cerr << "qormail: cannot load the EMAIL module " << terminal_text(module) << ": "
              << terminal_text(error) << "\n";
    return EXIT_FAILED;
  }
  if (line.trace) install_smtp_trace(host, secrets(host, line));

  std::optional<RecordReader> input;
  if (line.input_file) {
    input.emplace(*line.input_file);
    if (!input->opened()) {
      std::cerr << "qormail: cannot read " << terminal_text(*line.input_file) << ": "
                << std::strerror(errno) << "\n";
      return EXIT_FAILED;
    }
  } else {
    input.emplace();
  }

  qor::kit::EmailReference mail(host, "");
  qor::kit::Outcome outcome = mail.assign(line.physical_name, assignment_statement(line.assignment_options));
  if (outcome.failed()) {
    report("assignment", outcome);
    return EXIT_FAILED;
  }
  outcome = mail.open(line.open_options);
  if (outcome.failed()) {
    report("open", outcome);
    return EXIT_FAILED;
  }
  if (!body_is_textual(mail.file())) {  // input lines would not keep a binary body's bytes
    std::cerr << BINARY_BODY_REFUSAL << "\n";
    return EXIT_USAGE;
  }
  if (!on_mailer_road(mail.file(), host)) qor::kit::start_host_name_lookup();

  int result = EXIT_DELIVERED;
  bool sender_fields_noticed = false;
  // Before each delivery: the mailer road cannot carry the sender fields, said once.
  auto before_delivery = [&]() {
    qor::kit::forget_pipe_command_end(host);
    if (sender_fields_noticed || !on_mailer_road(mail.file(), host) ||
        !names_a_sender_field(mail.file())) {
      return;
    }
    std::cerr << SENDER_FIELDS_NOTICE << "\n";
    sender_fields_noticed = true;
  };
  auto note_delivery = [&](const char* stage, const qor::kit::Outcome& delivery) {
    progress.end_delivery();
    if (delivery.status != 0) report(stage, delivery);
    int status = delivery_exit(delivery.status, host);
    if (status == EXIT_FAILED || (status == EXIT_TRY_LATER && result == EXIT_DELIVERED)) {
      result = status;
    }
  };
  const bool utf8_session = session_encoding_name(host) == "UTF-8";
  while (std::optional<std::string_view> next = input->next()) {
    std::string_view record = *next;
    ++input_read.lines;
    input_read.bytes += record.size() + 1;
    if (body_is_textual(mail.file())) {
      std::optional<std::string_view> accepted = encoding->accept(record);
      if (!accepted) {
        // The reference is closed without sending when `mail` goes: nothing of this message
        // goes out in an altered form.
        std::cerr << "qormail: line " << input_read.lines << " of the input is not valid "
                  << terminal_text(encoding->input_name())
                  << (line.input_encoding ? " or has a character the session encoding cannot hold"
                                          : "; name its encoding with --input-encoding")
                  << "; the message is not sent\n";
        return EXIT_DATA;
      }
      record = *accepted;
      // A byte order mark that an editor put before the first line is no text of it: the
      // line is read without it (so a directive there is one).
      if (input_read.lines == 1 && utf8_session && record.substr(0, 3) == "\xEF\xBB\xBF") {
        record.remove_prefix(3);
      }
    }
    progress.add_known(record.size() + 2);  // with its CR LF
    const bool sends = directives && is_send_directive(record);
    if (sends) before_delivery();
    qor::Status status = mail.put(record);  // described only when it is not 0
    if (sends) {
      note_delivery("send", mail.outcome_of(status));
    } else if (qor::status_is_error(status)) {
      // The message would go out without this line: it is dropped (the reference is closed
      // without sending when `mail` goes).
      report("write", mail.outcome_of(status));
      return EXIT_FAILED;
    } else if (status != 0) {
      report("write", mail.outcome_of(status));
    }
  }
  if (input->failed()) {
    if (errno == ENOMEM) {
      std::cerr << "qormail: memory ran out reading a line of the input after " << input_size()
                << "; nothing more is sent\n";
      return EXIT_FAILED;
    }
    std::cerr << "qormail: reading the input failed; nothing more is sent\n";
    return EXIT_FAILED;
  }
  before_delivery();
  note_delivery("close", mail.close());
  outcome = mail.deassign();
  if (outcome.failed()) report("deassignment", outcome);
  return result;
}

}  // namespace

}  // namespace qormail

int main(int argc, char** argv) {
  using namespace qormail;
  CommandLine line;
  try {
    line = parse_command_line(argc, argv);
  } catch (const std::invalid_argument& wrong) {
    std::cerr << "qormail: " << terminal_text(wrong.what()) << "\nTry 'qormail --help'.\n";
    return EXIT_USAGE;
  }
  if (line.help) {
    std::cout << HELP;
    return EXIT_DELIVERED;
  }
  if (line.version) {
    std::cout << "qormail " << QORMAIL_VERSION << "\n";
    return EXIT_DELIVERED;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("QORROOT", root_for_program_folder(program_folder()).c_str(), 0);
  HostOptions options;
  try {
    options = gather_host_options(line, environ);
  } catch (const ConfigError& refused) {
    std::cerr << "qormail: " << terminal_text(refused.what()) << "\n";
    return refused.exit_status();
  }
  if (line.show_options) {
    show_options(std::cout, options, chosen_account(line));
    return EXIT_DELIVERED;
  }
  try {
    return send(line, options);
  } catch (const std::bad_alloc&) {
    std::cerr << "qormail: memory ran out; the message was too big to hold: " << input_size()
              << "; nothing more is sent\n";
    return EXIT_FAILED;
  } catch (const std::exception& error) {
    std::cerr << "qormail: " << terminal_text(error.what()) << "\n";
    return EXIT_FAILED;
  }
}
