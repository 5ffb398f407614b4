// SMTP AUTH (auth.h): the choice of a mechanism, the checks before anything is sent, and one
// loop that runs any mechanism of kMechanisms.
//
// A mechanism is its name, whether it may be chosen when EMAILAUTH is unset, the initial
// response sent with the AUTH command (or none), the answers to the server's 334 challenges in
// turn, and the answer to a 334 that comes after them: the error challenge of the token
// mechanisms, answered so that the server can send its final refusal. A 334 beyond all of that
// is cancelled with "*". Every response is base64 of the bytes the mechanism defines:
//   PLAIN        initial  NUL login NUL secret                               (RFC 4616)
//   LOGIN        answers  login, then secret
//   XOAUTH2      initial  "user=" login ^A "auth=Bearer " token ^A ^A;   error answer: empty
//   OAUTHBEARER  initial  "n,a=" login "," ^A "host=" server ^A "port=" port ^A
//                         "auth=Bearer " token ^A ^A;                    error answer: ^A (RFC 7628)
// A 2xx reply ends the login. A refusal keeps the server's words as the insert, with the secret,
// its base64 and every base64 response masked; the decoded error challenge of a token mechanism
// is added, as it is the only place the server says why a token was refused.
#include "smtp/auth.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/credentials.h"
#include "smtp/ehlo.h"
#include "smtp/host_options.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t AUTH_LINE_SIZE = 12288;  // the longest AUTH command line (RFC 4954)
constexpr int32_t PAYLOAD_SIZE = LOGIN_NAME_SIZE + LOGIN_SECRET_SIZE + 512;
constexpr int32_t OPTION_TEXT_SIZE = 32;
constexpr int32_t SHOWN_CHALLENGE_SIZE = 300;  // bytes of a decoded error challenge in an insert
constexpr int32_t SEND_SECRET = 1;             // wqssend flag: the bytes hold a secret
constexpr char MASK[] = "********";
constexpr int32_t MASK_LEN = 8;

// What the responses of a mechanism are made of.
enum class Part { none, login, secret, xoauth2, oauthbearer, plain, empty, ctrl_a };

struct Mechanism {
  const char* name;  // as EMAILAUTH and the AUTH keyword of EHLO name it
  bool automatic;    // may be chosen when EMAILAUTH is unset
  Part initial;      // the initial response sent with AUTH, or none
  Part answers[2];   // the answers to the first challenges, in turn (none ends the list)
  Part error_answer; // the answer to a 334 after those (the error challenge), or none
};

constexpr Mechanism kMechanisms[] = {
    {"PLAIN", true, Part::plain, {Part::none, Part::none}, Part::none},
    {"LOGIN", true, Part::none, {Part::login, Part::secret}, Part::none},
    {"XOAUTH2", false, Part::xoauth2, {Part::none, Part::none}, Part::empty},
    {"OAUTHBEARER", false, Part::oauthbearer, {Part::none, Part::none}, Part::ctrl_a},
};

constexpr char kNoClearText[] =
    "AUTH is not sent over a connection without TLS (set EMAILTLS, or EMAILAUTHCLEAR=YES to send "
    "it in the clear)";

Status refuse(const char* why, const char* detail = nullptr, int32_t detail_len = 0) {
  char text[SMTP_LINE_SIZE];
  int32_t n = wzstlen(why);
  if (n > SMTP_LINE_SIZE - 1) n = SMTP_LINE_SIZE - 1;
  copy_bytes(text, why, static_cast<size_t>(n));
  if (detail != nullptr && detail_len > 0) {
    if (detail_len > SMTP_LINE_SIZE - 1 - n) detail_len = SMTP_LINE_SIZE - 1 - n;
    copy_bytes(text + n, detail, static_cast<size_t>(detail_len));
    n += detail_len;
  }
  host::wrmksub(2, &n, 4, text, n);
  return RC_AUTHFAIL;
}

// Appends counted bytes to a buffer of `size`; false when they do not fit.
class Builder {
 public:
  Builder(char* bytes, int32_t size) : bytes_(bytes), size_(size) {}
  Builder& add(const char* text, int32_t n) {
    if (n < 0 || length_ + n > size_) {
      overflow_ = true;
    } else if (n > 0) {
      copy_bytes(bytes_ + length_, text, static_cast<size_t>(n));
      length_ += n;
    }
    return *this;
  }
  Builder& add(const char* text) { return add(text, wzstlen(text)); }
  Builder& add_byte(char c) { return add(&c, 1); }
  // The authorization identity of a GS2 header: "," and "=" written as =2C and =3D.
  Builder& add_gs2_name(const char* text, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (text[i] == ',') add("=2C");
      else if (text[i] == '=') add("=3D");
      else add_byte(text[i]);
    }
    return *this;
  }
  Builder& add_number(int32_t value) {
    char digits[12];
    int32_t n = 0;
    uint32_t v = value > 0 ? static_cast<uint32_t>(value) : 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 12);
    while (n > 0) add_byte(digits[--n]);
    return *this;
  }
  int32_t length() const { return length_; }
  bool overflow() const { return overflow_; }

 private:
  char* bytes_;
  int32_t size_;
  int32_t length_ = 0;
  bool overflow_ = false;
};

// One login: the credentials, the buffers of the responses, and the base64 texts sent so far,
// which are masked wherever a reply repeats them.
class Exchange {
 public:
  Exchange(SmtpSession* session, Credentials* credentials, const AuthTarget& target)
      : session_(session), credentials_(credentials), target_(target), payload_(PAYLOAD_SIZE),
        line_(AUTH_LINE_SIZE), sent_(AUTH_LINE_SIZE) {}
  bool ready() const { return payload_ && line_ && sent_; }

  Status run(const Mechanism& mechanism);

 private:
  Status build(Part part, int32_t* length);
  Status send(const char* prefix, Part part);
  Status failure(Status status);
  void mask_reply();
  void keep_challenge();

  SmtpSession* session_;
  Credentials* credentials_;
  const AuthTarget& target_;
  SecretBlock payload_;  // the bytes of a response before base64
  SecretBlock line_;     // the command line as it goes out
  SecretBlock sent_;     // the base64 responses sent so far, each ended by a NUL
  int32_t sent_len_ = 0;
  char challenge_[SHOWN_CHALLENGE_SIZE] = {};  // the decoded error challenge, when printable
  int32_t challenge_len_ = 0;
};

Status Exchange::build(Part part, int32_t* length) {
  Builder bytes(payload_.chars(), payload_.size());
  const char* login = credentials_->login();
  const int32_t login_len = credentials_->login_len();
  const char* secret = credentials_->secret();
  const int32_t secret_len = credentials_->secret_len();
  switch (part) {
    case Part::none:
    case Part::empty:
      break;
    case Part::login:
      bytes.add(login, login_len);
      break;
    case Part::secret:
      bytes.add(secret, secret_len);
      break;
    case Part::plain:
      bytes.add_byte('\0').add(login, login_len).add_byte('\0').add(secret, secret_len);
      break;
    case Part::xoauth2:
      bytes.add("user=").add(login, login_len).add("\001auth=Bearer ").add(secret, secret_len);
      bytes.add("\001\001");
      break;
    case Part::oauthbearer:
      bytes.add("n,a=").add_gs2_name(login, login_len).add(",\001host=");
      bytes.add(target_.server, target_.server_len).add("\001port=").add_number(target_.port);
      bytes.add("\001auth=Bearer ").add(secret, secret_len).add("\001\001");
      break;
    case Part::ctrl_a:
      bytes.add_byte('\001');
      break;
  }
  if (bytes.overflow()) return refuse("the login name and secret are too long for AUTH");
  *length = bytes.length();
  return 0;
}

// Sends `prefix` and the base64 of `part` as one line, flagged as a secret for the host.
Status Exchange::send(const char* prefix, Part part) {
  int32_t raw_len = 0;
  Status status = build(part, &raw_len);
  if (status != 0) return status;
  int32_t prefix_len = wzstlen(prefix);
  int32_t encoded_len = 0;
  char* line = line_.chars();
  copy_bytes(line, prefix, static_cast<size_t>(prefix_len));
  if (raw_len > 0 &&
      encode_base64(reinterpret_cast<const unsigned char*>(payload_.chars()), raw_len,
                    line + prefix_len, AUTH_LINE_SIZE - prefix_len - 2, &encoded_len, 0) != 0) {
    return refuse("the login name and secret are too long for AUTH");
  }
  wipe_bytes(payload_.chars(), static_cast<size_t>(raw_len));
  if (encoded_len > 0 && sent_len_ + encoded_len + 1 <= sent_.size()) {
    copy_bytes(sent_.chars() + sent_len_, line + prefix_len, static_cast<size_t>(encoded_len));
    sent_len_ += encoded_len;
    sent_.chars()[sent_len_++] = '\0';
  }
  int32_t n = prefix_len + encoded_len;
  line[n++] = '\r';
  line[n++] = '\n';
  status = host::wqssend(session_->socket, line, n, SEND_SECRET);
  wipe_bytes(line, static_cast<size_t>(n));
  return status;
}

// Replaces every occurrence of `needle` in the `*length` bytes of `text`, which holds at most
// `size` of them and a NUL after them.
void mask_in(char* text, int32_t* length, int32_t size, const char* needle, int32_t needle_len) {
  if (needle_len <= 0 || *length < needle_len || size > SMTP_LINE_SIZE) return;
  char out[SMTP_LINE_SIZE];
  int32_t n = 0;
  for (int32_t at = 0; at < *length && n < size;) {
    if (at + needle_len <= *length && same_bytes(text + at, needle, static_cast<size_t>(needle_len))) {
      int32_t shown = MASK_LEN < size - n ? MASK_LEN : size - n;
      copy_bytes(out + n, MASK, static_cast<size_t>(shown));
      n += shown;
      at += needle_len;
    } else {
      out[n++] = text[at++];
    }
  }
  copy_bytes(text, out, static_cast<size_t>(n));
  *length = n;
  text[n] = '\0';
  wipe_bytes(out, sizeof out);
}

// Replaces every occurrence of `needle` in the reply text kept in the session's line.
void mask_text(SmtpSession* session, const char* needle, int32_t needle_len) {
  mask_in(session->line, &session->line_len, SMTP_LINE_SIZE, needle, needle_len);
}

void Exchange::mask_reply() {
  mask_text(session_, credentials_->secret(), credentials_->secret_len());
  // The line buffer is free once the response went out; it holds the secret's base64 here.
  char* encoded = line_.chars();
  int32_t encoded_len = 0;
  if (encode_base64(reinterpret_cast<const unsigned char*>(credentials_->secret()),
                    credentials_->secret_len(), encoded, line_.size(), &encoded_len, 0) == 0) {
    mask_text(session_, encoded, encoded_len);
  }
  wipe_bytes(encoded, static_cast<size_t>(line_.size()));
  for (int32_t at = 0; at < sent_len_;) {
    int32_t n = wzstlen(sent_.chars() + at);
    mask_text(session_, sent_.chars() + at, n);
    at += n + 1;
  }
}

// Keeps the decoded text of a 334 challenge for the message, when it is printable.
void Exchange::keep_challenge() {
  const char* text = session_->line + 4;
  int32_t n = session_->line_len - 4;
  unsigned char decoded[SHOWN_CHALLENGE_SIZE];
  int32_t decoded_len = 0;
  challenge_len_ = 0;
  if (n <= 0 || n > SMTP_LINE_SIZE ||
      decode_base64(text, n, decoded, SHOWN_CHALLENGE_SIZE, &decoded_len) != 0) {
    return;
  }
  bool printable = true;
  for (int32_t i = 0; i < decoded_len; ++i) {
    if (decoded[i] < 0x20 || decoded[i] > 0x7E) printable = false;
  }
  if (printable) {
    copy_bytes(challenge_, decoded, static_cast<size_t>(decoded_len));
    challenge_len_ = decoded_len;
  }
  wipe_bytes(decoded, sizeof decoded);
  // A server may repeat the token in its challenge; the message shows it masked.
  mask_in(challenge_, &challenge_len_, SHOWN_CHALLENGE_SIZE - 1, credentials_->secret(),
          credentials_->secret_len());
}

// A reply that refused the login: the server's words, masked, with the status its code calls for.
Status Exchange::failure(Status status) {
  // A connection that failed or closed is that failure, not a refusal of the login.
  if (session_->last_error != 0 || session_->line_len < 3) return status;
  mask_reply();
  char text[SMTP_LINE_SIZE];
  int32_t n = session_->line_len;
  copy_bytes(text, session_->line, static_cast<size_t>(n));
  static constexpr char kSaid[] = " (the server's challenge: ";
  constexpr int32_t said_len = static_cast<int32_t>(sizeof kSaid - 1);
  if (challenge_len_ > 0 && n + said_len + challenge_len_ + 1 <= SMTP_LINE_SIZE) {
    copy_bytes(text + n, kSaid, said_len);
    copy_bytes(text + n + said_len, challenge_, static_cast<size_t>(challenge_len_));
    n += said_len + challenge_len_;
    text[n++] = ')';
  }
  host::wrmksub(2, &n, 4, text, n);
  const char* code = session_->line;
  if (code[0] == '4' && code[1] == '2' && code[2] == '1') return RC_SMTP421;
  if (code[0] == '4') return RC_SMTPBUSY;
  return RC_AUTHFAIL;
}

bool is_code(const SmtpSession* session, char first, const char* rest = nullptr) {
  if (session->line_len < 3 || session->line[0] != first) return false;
  return rest == nullptr || (session->line[1] == rest[0] && session->line[2] == rest[1]);
}

Status Exchange::run(const Mechanism& mechanism) {
  char command[OPTION_TEXT_SIZE + 8];
  Builder verb(command, static_cast<int32_t>(sizeof command - 1));
  verb.add("AUTH ").add(mechanism.name);
  if (mechanism.initial != Part::none) verb.add(" ");
  command[verb.length()] = '\0';
  Status status = send(command, mechanism.initial);
  if (status != 0) return status;
  int32_t answered = 0;
  bool error_answered = false;
  // Each pass answers one challenge; a mechanism has at most two, and one error challenge.
  for (int32_t pass = 0; pass < 4; ++pass) {
    status = vxe_check_resp(session_);
    if (status != 0) return failure(status);
    if (is_code(session_, '2')) return 0;
    if (!is_code(session_, '3', "34")) return failure(RC_AUTHFAIL);  // a 3xx of another kind
    Part next = answered < 2 ? mechanism.answers[answered] : Part::none;
    if (next != Part::none) {
      ++answered;
      status = send("", next);
    } else if (mechanism.error_answer != Part::none && !error_answered) {
      error_answered = true;
      keep_challenge();
      status = send("", mechanism.error_answer);
    } else {
      // More than the mechanism answers: the exchange is cancelled, and its end judged.
      status = host::wqssend(session_->socket, "*\r\n", 3, 0);
      if (status != 0) return status;
      status = vxe_check_resp(session_);
      if (status != 0) return failure(status);
      return refuse("the server asked more than AUTH ", mechanism.name, wzstlen(mechanism.name));
    }
    if (status != 0) return status;
  }
  return refuse("the AUTH exchange does not end");
}

// Which mechanism the options ask for, or the first automatic one the server offers; null for
// no login. `asked` says whether EMAILAUTH named one.
Status choose(const SmtpSession* session, const Mechanism** chosen, bool* asked) {
  *chosen = nullptr;
  *asked = false;
  char text[OPTION_TEXT_SIZE];
  int32_t n = smtp_read_option("EMAILAUTH", text, OPTION_TEXT_SIZE);
  if (n >= 0) {
    if (smtp_ascii_equal(text, n, "NONE")) return 0;
    for (const Mechanism& row : kMechanisms) {
      if (smtp_ascii_equal(text, n, row.name)) {
        *chosen = &row;
        *asked = true;
        return 0;
      }
    }
    static constexpr char kWhy[] = "EMAILAUTH (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER or NONE)";
    int32_t why_len = static_cast<int32_t>(sizeof kWhy - 1);
    host::wrmksub(2, &why_len, 4, kWhy, why_len);
    return RC_BADVALUE;
  }
  if (session->extensions.extended == 0) return 0;
  for (const Mechanism& row : kMechanisms) {
    if (row.automatic && ehlo_offers_parameter(&session->extensions, "AUTH", row.name)) {
      *chosen = &row;
      return 0;
    }
  }
  return 0;
}

}  // namespace

bool smtp_login_possible() {
  return smtp_option_asks("EMAILAUTH") || smtp_option_asks("EMAILTLS") ||
         smtp_option_is("EMAILEHLO", "YES");
}

Status smtp_authenticate(SmtpSession* session, const MessageBuffer* buffer,
                         const AuthTarget& target) {
  const Mechanism* mechanism = nullptr;
  bool asked = false;
  Status status = choose(session, &mechanism, &asked);
  if (status != 0 || mechanism == nullptr) return status;
  const bool clear_allowed = target.tls_active || smtp_option_is("EMAILAUTHCLEAR", "YES");
  if (asked && !clear_allowed) return refuse(kNoClearText);
  if (asked && !ehlo_offers_parameter(&session->extensions, "AUTH", mechanism->name)) {
    int32_t offered_len = 0;
    const char* offered = ehlo_parameters(&session->extensions, "AUTH", &offered_len);
    if (offered == nullptr) return refuse("the server offers no AUTH");
    return refuse("the server does not offer this mechanism; it offers AUTH ", offered,
                  offered_len);
  }

  Credentials credentials;
  if (!credentials.ready()) return RC_NOMEM;
  status = credentials.find_login(target.emailid);
  if (status != 0) return status;
  if (credentials.login_len() == 0) {
    return asked ? refuse("no login name is known (emailid= or the EMAILID option)") : 0;
  }
  status = credentials.find_secret(buffer, target.server, target.server_len);
  if (status != 0) return status;
  if (credentials.secret_len() == 0) {
    return asked ? refuse("no secret is known (emailpw=, EMAILPW, EMAILPWCOMMAND or ~/.netrc)")
                 : 0;
  }
  if (!clear_allowed) return refuse(kNoClearText);

  session->phase = DialoguePhase::auth;
  Exchange exchange(session, &credentials, target);
  if (!exchange.ready()) return RC_NOMEM;
  return exchange.run(*mechanism);
}

}  // namespace qor
