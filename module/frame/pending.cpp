// Weak placeholders for routines of the layers that are still being built, so that every layer
// links and can be tested on its own. A layer's own definition replaces the placeholder; the
// placeholders answer "not supported" (or nothing). This file goes once every layer is in.
#include <cstdarg>

#include "access/operations.h"
#include "access/tables.h"
#include "mail/vxemail.h"
#include "smtp/smtp_session.h"
#include "smtp/vxesmtp.h"
#include "unix/hxemail.h"
#include "util/util.h"

// Marks a definition as weak, so the linker keeps it only when no ordinary definition of the same
// symbol is linked in; nothing is registered and link order among objects does not decide. The
// bodies do no work: they return a fixed answer, except one that passes its argument through and
// one that ends a string. Output parameters are therefore left as the caller set them, and a
// caller has to test the result before reading them. In the C++ part a replacement must match the
// parameter types exactly, because they are part of the symbol name; otherwise both definitions
// link side by side and callers of this signature still get the placeholder.
#define QOR_PENDING __attribute__((weak))

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace qor {

QOR_PENDING Status yxeasgn(char*, void*, const char*, const char*, int32_t, EmailBag*) { return RC_NOTSUPP; }
QOR_PENDING Status yxedasgn(char*, void*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeexstl(char*, void*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeexstp(char*, void*) { return RC_NOTSUPP; }
// The entry pointer, text pointer and length are not written, so a loop over the entries must stop
// on the status and not on a null entry.
QOR_PENDING Status yxenext(FileRefEntry**, char*, void*, const char**, int32_t*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeinfo(EmailFile*, const char*, void*, uint32_t, int32_t, InfoRecord*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeinfsy(void*, DeviceInfoRecord**) { return RC_NOTSUPP; }
QOR_PENDING Status yxeinfsr(void*, DeviceInfoRecord*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeopen(EmailFile**, const char*, void*, OpenBlock*) { return RC_NOTSUPP; }
QOR_PENDING Status yxewrite(EmailFile*, const char*, int32_t, int32_t) { return RC_NOTSUPP; }
QOR_PENDING Status yxeclose(EmailFile*) { return RC_NOTSUPP; }
QOR_PENDING Status yxeparse(void*, void*, void*, int32_t, void*, int32_t*, EmailBag**) { return RC_NOTSUPP; }
QOR_PENDING Status yxehbfr(void*, void*, EmailBag*) { return RC_NOTSUPP; }

// Null for every word, so a caller sees no keyword row, whatever the text.
QOR_PENDING const KeywordRow* yyechkbag(const char*, int32_t) { return nullptr; }
QOR_PENDING const KeywordRow* yyechkcmd(const char*, int32_t) { return nullptr; }
// The void placeholders have no status to return: the call leaves the file, bag or attachments
// exactly as they were.
QOR_PENDING void yyeset_activebag(EmailFile*) {}
QOR_PENDING void yyeclr_activebag(EmailFile*) {}
QOR_PENDING void yyeclr_cmdbag(EmailFile*) {}
QOR_PENDING void yyeclr_fbag(EmailFile*) {}
QOR_PENDING void yyeclr_attachments(Attachment*) {}
QOR_PENDING void yyerelease_hostbag(EmailBag*) {}
// Returns a number and not a status, so it gives 256 for any three arguments instead of
// RC_NOTSUPP.
QOR_PENDING int32_t yyeset_lrecl(int32_t, int32_t, int32_t) { return 256; }
QOR_PENDING char* attachment_text(Attachment*, int32_t, int32_t**, int32_t*) { return nullptr; }

QOR_PENDING Status vxeopen(EmailFile*) { return RC_NOTSUPP; }
// Answers RC_EMAILSYS where its neighbours answer RC_NOTSUPP; a test of this layer alone has to
// expect that code here and from vxe_get_emailid.
QOR_PENDING Status vx_check_emailsys(EmailFile*) { return RC_EMAILSYS; }
QOR_PENDING Status vxewrite(EmailFile*, const char*, int32_t) { return RC_NOTSUPP; }
QOR_PENDING void vxeclrbf(EmailFile*) {}
QOR_PENDING Status vxesend(EmailFile*) { return RC_NOTSUPP; }
// Returns 0, unlike yxeclose, so closing after a refused vxeopen adds no second error status.
QOR_PENDING Status vxeclose(EmailFile*) { return 0; }
QOR_PENDING Status vxe_get_emailid(char*, int32_t*) { return RC_EMAILSYS; }
QOR_PENDING Status vx_parse_attach(char*, EmailBag**) { return RC_NOTSUPP; }
QOR_PENDING Status vx_save_value(Attachment*, char*, int32_t, const char*, int32_t) { return RC_NOTSUPP; }
QOR_PENDING Status vx_fill_attachment(Attachment*) { return RC_NOTSUPP; }
QOR_PENDING Status hxe_split_path(const char*, int32_t, char*, int32_t*, char*, int32_t*, char*, int32_t*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_get_token(char**, int32_t*, char*, int32_t*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_get_address(char**, int32_t*, char*, int32_t*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_get_username(const char*, char*, int32_t*) { return RC_NOTSUPP; }

QOR_PENDING Status vxesmtp(EmailFile*, int32_t) { return RC_NOTSUPP; }
// Returns before any byte reaches the session's socket, so no reply is due afterwards.
QOR_PENDING Status smtp_send_line(SmtpSession*, const char*, int32_t, LineEnd) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_check_resp(SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_rcpt_to(char*, SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_smtp_error(const char*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_add_header(MessageBuffer*, SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status smtp_resolve_output_encoding(MessageBuffer*, SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status smtp_send_mime_and_body(EmailFile*, MessageBuffer*, SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status vxe_process_attach(Attachment*, SmtpSession*) { return RC_NOTSUPP; }
QOR_PENDING Status smtp_poll(SmtpSession*) { return RC_NOTSUPP; }

QOR_PENDING Status hxepipe(EmailFile*, int32_t) { return RC_NOTSUPP; }
QOR_PENDING int32_t quoteword(char*, const char*) { return 0; }
// With no status to warn the caller, the destination is at least made an empty string; it needs
// room for one byte, and the source is ignored.
QOR_PENDING void stripquotes(char* destination, const char*) { destination[0] = 0; }
QOR_PENDING void* ttrack(const char*) { return nullptr; }
QOR_PENDING Status hxeinit(EmailFile*) { return RC_NOTSUPP; }
QOR_PENDING void hxeloginfo(MessageBuffer*) {}
QOR_PENDING void hxeterm() {}

}  // namespace qor

extern "C" {

// C linkage leaves the parameter types out of the symbol, so a replacement is matched by name
// alone. Default visibility keeps the name exported even in a build that hides symbols.
QOR_PENDING __attribute__((visibility("default"))) qor::Status yxepname(const char*, char*) { return qor::RC_NOTSUPP; }
QOR_PENDING __attribute__((visibility("default"))) qor::Status hxesend(qor::EmailFile*) { return qor::RC_NOTSUPP; }
QOR_PENDING __attribute__((visibility("default"))) void vxesmtpterm() {}

QOR_PENDING int32_t wzstlen(const char*) { return 0; }
// -1 cannot be an offset into the text, while 0 could be taken for a match at its start.
QOR_PENDING int32_t wzstpos(const char*, int32_t, char) { return -1; }
QOR_PENDING int32_t wzbpos(const char*, int32_t, char) { return -1; }
QOR_PENDING int32_t wzbstrp(const char*, int32_t, char) { return 0; }
QOR_PENDING int32_t wzbver(const char*, int32_t, const char*, int32_t) { return -1; }
QOR_PENDING int32_t wzbcup(const char*, const char*, int32_t) { return 0; }
// Equal and different texts both give 0, here and in wzstcmn, so the result tells nothing about
// the texts.
QOR_PENDING int32_t wzsteqn(const char*, int32_t, const char*, int32_t) { return 0; }
QOR_PENDING int32_t wzstcmn(const char*, int32_t, const char*, int32_t, int32_t) { return 0; }
// The ellipsis must stay, since callers pass a variable number of arguments; none of them is read.
QOR_PENDING int32_t wzstcat(char*, int32_t, int32_t, int32_t, ...) { return 0; }
QOR_PENDING int32_t wzstrpq(char*, int32_t) { return 0; }
// Even the text "12" gets RC_NOTNUM, and both integer outputs keep their old values.
QOR_PENDING qor::Status wzbbtol(const char*, int32_t, int32_t, int32_t*, int32_t*, const char*) { return qor::RC_NOTNUM; }
QOR_PENDING int32_t wzcichr(int32_t, char*) { return 0; }
// Hands the count back unchanged, 10 for 10, without applying bytes_per_char or shift_length of
// any encoding.
QOR_PENDING int32_t wztxc2b(int32_t n, int32_t) { return n; }
QOR_PENDING int32_t encode_base64(const unsigned char*, int32_t, char*, int32_t, int32_t*, int32_t) { return -1; }
QOR_PENDING int32_t decode_base64(const char*, int32_t, unsigned char*, int32_t, int32_t*) { return -1; }
// Returns 0 with the output buffer and length untouched, whereas the base64 pair above returns -1.
QOR_PENDING int32_t ext_to_ct(const char*, int32_t, char*, int32_t*) { return 0; }
QOR_PENDING int32_t ct_to_ext(const char*, int32_t, char*, int32_t*) { return 0; }

}  // extern "C"

#pragma GCC diagnostic pop
