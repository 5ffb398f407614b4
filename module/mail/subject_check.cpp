// The check of a subject on both roads, before anything is sent: vxe_check_subject.
//
// A subject holding a line end or another control character (TAB aside) is refused with
// RC_BADVALUE, the insert naming SUBJECT, whatever charset it would be written in: software
// that decodes an encoded word and writes the header again would turn "x\r\nBcc: y" back into a
// header line of its own. A null subject passes.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"

namespace qor {

Status vxe_check_subject(const char* subject) {
  if (subject == nullptr) return 0;
  for (const char* c = subject; *c != '\0'; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (byte == '\t') continue;
    if (byte < 0x20 || byte == 0x7F) {
      host::wrmksub(2, nullptr, 0, "SUBJECT", 7);
      return RC_BADVALUE;
    }
  }
  return 0;
}

}  // namespace qor
