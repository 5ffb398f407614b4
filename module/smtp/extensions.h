// The service extensions of an extended greeting put to use: SIZE, 8BITMIME, SMTPUTF8 and
// PIPELINING (ENHANCEDSTATUSCODES needs nothing: a refusal's insert keeps the whole reply line,
// enhanced code included).
//
// smtp_plan_extensions decides, before MAIL FROM, the parameters MAIL FROM carries and whether
// the envelope is pipelined, and refuses with RC_SMTPLIMIT a message the server has said it
// cannot take: one larger than its SIZE, or one with an address of non-ASCII characters when it
// does not offer SMTPUTF8. After HELO (no extended greeting) the plan is empty and the dialogue
// is the plain one.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "frame/status.h"

namespace qor {

struct SmtpSession;

constexpr int32_t MAIL_PARAMETERS_SIZE = 64;

struct ExtensionPlan {
  bool extended;    // the server answered EHLO: MAIL FROM goes through smtp_send_mail_from
  bool pipelining;  // MAIL FROM, every RCPT TO and DATA go in one flush (pipelining.cpp)
  char parameters[MAIL_PARAMETERS_SIZE];  // " SIZE=n BODY=8BITMIME SMTPUTF8", as they apply
  int32_t parameters_len;
};

Status smtp_plan_extensions(const SmtpSession* session, const MessageBuffer* buffer,
                            const char* sender, int32_t sender_len, ExtensionPlan* plan);

// True when the server answered EHLO and did not offer 8BITMIME: the message text must then be
// 7-bit (RFC 6152), so 8-bit text goes as base64. False after HELO, where nothing is known.
bool smtp_seven_bit_only(const SmtpSession* session);

// Sends "MAIL FROM:<sender>" and the plan's parameters; the reply is the caller's to judge.
Status smtp_send_mail_from(SmtpSession* session, const char* sender, int32_t sender_len,
                           const ExtensionPlan& plan);

// MAIL FROM, RCPT TO for every address of TO and CC, and DATA in one flush, then their replies
// judged in order; a refused recipient is reported as the one-by-one dialogue reports it.
// Returns what the one-by-one dialogue up to the 354 of DATA would return.
Status smtp_pipelined_envelope(SmtpSession* session, MessageBuffer* buffer, const char* sender,
                               int32_t sender_len, const ExtensionPlan& plan);

}  // namespace qor
