// The greeting command and the service extensions a server announces.
//
// smtp_greet sends EHLO (or HELO when the extended greeting is not wanted) and keeps the
// keywords of a 250 reply to EHLO in the session's EhloKeywords: one entry per line after the
// first, its keyword (letters, digits and '-') and its parameter text (what follows the blank
// or the '=' after the keyword, without the line end). Keywords compare without regard to ASCII
// case. The table is the contract between the greeting and the steps that use extensions
// (STARTTLS, AUTH, SIZE, ...): they ask it through ehlo_offers, ehlo_parameters and
// ehlo_offers_parameter only. ehlo_forget empties it, as a new EHLO after TLS requires.
#pragma once

#include <cstdint>

#include "frame/status.h"

namespace qor {

struct SmtpSession;

constexpr int32_t EHLO_TEXT_SIZE = 4096;  // bytes of the EHLO reply kept for its keywords
constexpr int32_t EHLO_KEYWORD_MAX = 64;   // keyword lines kept; later ones are passed over

struct EhloKeyword {
  int32_t name_at;  // offsets into EhloKeywords::text
  int32_t name_len;
  int32_t parameters_at;
  int32_t parameters_len;
};

struct EhloKeywords {
  char text[EHLO_TEXT_SIZE];
  int32_t text_len;
  EhloKeyword keywords[EHLO_KEYWORD_MAX];
  int32_t count;
  int32_t extended;  // 1: the server answered EHLO with 250; 0: HELO (or nothing yet)
};

// How the session greets the server.
struct GreetingPlan {
  bool extended;       // EHLO instead of HELO
  bool may_fall_back;  // a 500 or 502 to EHLO is answered with HELO
};

// The plan the host options ask for: EHLO when TLS or AUTH is asked for or EMAILEHLO=YES; the
// fall-back to HELO only when neither TLS nor AUTH is.
GreetingPlan smtp_greeting_plan(bool tls_asked, bool auth_asked);

// Sends the greeting command with `name` and judges its reply; with an extended plan the
// session's keywords are replaced by those of the reply (forgotten first, whatever the outcome).
// Returns 0 or the status of the step that failed.
Status smtp_greet(SmtpSession* session, const char* name, int32_t name_len, GreetingPlan plan);

// Empties the keyword table.
void ehlo_forget(EhloKeywords* table);

// Fills the table from the text of a 250 reply to EHLO (its lines with their line ends).
void ehlo_take_reply(EhloKeywords* table, const char* reply, int32_t length);

// Whether the server announced `keyword`.
bool ehlo_offers(const EhloKeywords* table, const char* keyword);

// The parameter text of the first line announcing `keyword` (its length in *length; it may be
// 0), or nullptr when the keyword was not announced.
const char* ehlo_parameters(const EhloKeywords* table, const char* keyword, int32_t* length);

// Whether a line announcing `keyword` lists `parameter` among its blank-separated parameters
// ("AUTH" "PLAIN"), without regard to ASCII case.
bool ehlo_offers_parameter(const EhloKeywords* table, const char* keyword, const char* parameter);

}  // namespace qor
