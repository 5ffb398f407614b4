// The phases of an SMTP dialogue, as the module names them to the host's wqsphase service.
//
// Each phase has its own time-out in the host (host/phase_timeouts.cpp): the module says which
// phase the next waited reply belongs to, and the host bounds that reply as a whole, however
// many receives it takes. The numbers cross the service boundary: never renumber, only append.
#pragma once

#include <cstdint>

namespace qor {

enum class DialoguePhase : int32_t {
  none = 0,      // nothing said: the host's reply time-out per wait, as for any wait
  connect = 1,   // the connection; also starts the delivery's overall deadline
  greeting = 2,  // the server's 220
  helo = 3,      // EHLO or HELO
  starttls = 4,  // STARTTLS, its reply and the handshake
  auth = 5,      // AUTH and every challenge answer
  mail = 6,      // MAIL FROM
  rcpt = 7,      // each RCPT TO
  data = 8,      // DATA and its 354
  text = 9,      // each block of the message text (a send without progress)
  dot = 10,      // the final "." and its reply
  quit = 11,     // QUIT
};

}  // namespace qor
