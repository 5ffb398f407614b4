// The SMTP dialogue on standard error: the host's send and receive services are wrapped, so
// every line the module sends ("C: ") and receives ("S: ") is shown. Secrets are masked: the
// argument of an AUTH command, the answers to the server's 334 challenges, every occurrence of
// the texts given (the password), and in the server's lines the secret the login sent, plain or
// in base64, wherever it came from. After a TLS handshake a line "TLS: " says what
// was negotiated: the protocol version, the cipher, the certificate's subject and how it was
// trusted.
#pragma once

#include <string>
#include <vector>

#include "qor/host.h"

namespace qormail {

void install_smtp_trace(qor::kit::Host& host, std::vector<std::string> secrets);

}  // namespace qormail
