// The TLS settings of one delivery, read from the host options EMAILTLS (STARTTLS, SSL or its
// alias IMPLICIT, NONE), EMAILTLSVERIFY (YES, NO), EMAILCAFILE and EMAILTLSFINGERPRINT.
#pragma once

#include <cstdint>

#include "frame/status.h"

namespace qor {

enum class TlsMode { none, starttls, implicit };

constexpr int32_t TLS_PATH_SIZE = 4096;  // a path the system can open fits
constexpr int32_t TLS_FINGERPRINT_SIZE = 128;  // 64 hex digits with colons fit

struct TlsSettings {
  TlsMode mode;
  bool mode_given;  // EMAILTLS is set (to any value, NONE included)
  bool verify;      // EMAILTLSVERIFY is not NO
  char ca_file[TLS_PATH_SIZE];
  int32_t ca_file_len;  // 0: the system's trust store
  char fingerprint[TLS_FINGERPRINT_SIZE];
  int32_t fingerprint_len;  // 0: no pin
};

// Reads the settings. An unknown EMAILTLS or EMAILTLSVERIFY value, or a pin too long to be one,
// is refused with RC_BADVALUE naming the option (the host checks the pin's digits).
Status smtp_read_tls_settings(TlsSettings* settings);

// The port of the mode when EMAILPORT is not set: 25, 587 for STARTTLS, 465 for implicit TLS.
int32_t smtp_tls_default_port(const TlsSettings& settings);

}  // namespace qor
