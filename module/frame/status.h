// Status codes of the EMAIL access method.
//
// A status is a 32-bit value: 0 is success, bit 31 marks an error, any other non-zero value is a
// warning the caller may pass over. Bits 11 to 21 name the facility (683 for the module's own
// codes, 0x00155800 plus a number); module statuses are compared with bits 22 to 30 ignored.
#pragma once

#include <cstdint>

namespace qor {

using Status = int32_t;

constexpr Status status(uint32_t code) { return static_cast<Status>(code); }

constexpr Status RC_OK = 0;
constexpr Status RC_NOMEM = status(0x80000803u);
constexpr Status RC_NOTSUPP = status(0x8000080Bu);
constexpr Status RC_NOTASSIGNED = status(0x80001004u);
constexpr Status RC_BADNAME = status(0x8000100Eu);
constexpr Status RC_SYNTAX = status(0x80001017u);
constexpr Status RC_BADVALUE = status(0x80001018u);
constexpr Status RC_INUSE = status(0x80001019u);
constexpr Status RC_EMAILSYS = status(0x8000101Au);
constexpr Status RC_NOINPUT = status(0x80001021u);
constexpr Status RC_BADARG = status(0x80001025u);
constexpr Status RC_MAILER = status(0x80001038u);
constexpr Status RC_BADADDR = status(0x8000103Bu);
constexpr Status RC_NOTNUM = status(0x8000200Au);
constexpr Status RC_NUMSIGN = status(0x8000200Eu);
constexpr Status RC_NUMRANGE = status(0x8000200Fu);
constexpr Status RC_NOMORE = status(0x00000802u);
constexpr Status RC_USCORENAME = status(0x00001008u);
constexpr Status RC_NORCPT = status(0x00000007u);
constexpr Status RC_SMTP421 = status(0x00155811u);
constexpr Status RC_SMTPBUSY = status(0x00155812u);
constexpr Status RC_SMTPFAIL = status(0x80155813u);
constexpr Status RC_ENDLIST = status(0x00155814u);
constexpr Status RC_TOOLONG = status(0x80155815u);
constexpr Status RC_NOUSER = status(0x80155816u);
constexpr Status RC_NOTLS = status(0x80155817u);  // TLS was asked for and cannot be had
// The login to the SMTP server failed or could not be tried (AUTH), with the reason as insert.
constexpr Status RC_AUTHFAIL = status(0x80155832u);
// The server's announced limits cannot carry the message (SIZE, SMTPUTF8), refused before it
// is sent, with the reason as insert.
constexpr Status RC_SMTPLIMIT = status(0x80155833u);

// Host end-of-file status of a record read (compared like a module status).
constexpr Status RC_HOST_EOF = status(0x00000801u);

// The module's message group (facility).
constexpr int32_t MSG_GROUP_MODULE = 683;
constexpr int32_t MSG_GROUP_FILE = 17;

constexpr uint32_t STATUS_COMPARE_MASK = 0x803FFFFFu;

// Two statuses are the same code when they agree on the sign bit and the low 22 bits.
constexpr bool status_is(Status s, Status code) {
  return (static_cast<uint32_t>(s) & STATUS_COMPARE_MASK) ==
         (static_cast<uint32_t>(code) & STATUS_COMPARE_MASK);
}

constexpr bool status_is_error(Status s) { return s < 0; }

constexpr int32_t status_facility(Status s) {
  return static_cast<int32_t>((static_cast<uint32_t>(s) >> 11) & 0x7FFu);
}

constexpr int32_t status_number(Status s) { return static_cast<int32_t>(static_cast<uint32_t>(s) & 0x7FFu); }

}  // namespace qor
