// Reading the TLS settings of a delivery: smtp_read_tls_settings and smtp_tls_default_port.
// Values compare without regard to case; a value that is not one of the table's is refused
// with RC_BADVALUE and "NAME=value" as the insert, before anything is connected.
#include "smtp/tls_options.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/host_options.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t VALUE_SIZE = 64;

struct ModeName {
  const char* name;
  TlsMode mode;
};

constexpr ModeName kModes[] = {
    {"NONE", TlsMode::none},
    {"STARTTLS", TlsMode::starttls},
    {"SSL", TlsMode::implicit},
    {"IMPLICIT", TlsMode::implicit},
};

constexpr int32_t kDefaultPorts[] = {25, 587, 465};  // indexed by TlsMode

Status refuse(const char* name, const char* value, int32_t value_len) {
  char text[VALUE_SIZE * 2];
  int32_t n = wzstlen(name);
  copy_bytes(text, name, static_cast<size_t>(n));
  text[n++] = '=';
  if (value_len > VALUE_SIZE) value_len = VALUE_SIZE;
  if (value_len > 0) copy_bytes(text + n, value, static_cast<size_t>(value_len));
  n += value_len > 0 ? value_len : 0;
  host::wrmksub(2, &n, 4, text, n);
  return RC_BADVALUE;
}

}  // namespace

Status smtp_read_tls_settings(TlsSettings* settings) {
  fill_bytes(settings, 0, sizeof *settings);
  settings->mode = TlsMode::none;
  settings->verify = true;

  char value[VALUE_SIZE];
  int32_t length = smtp_read_option("EMAILTLS", value, VALUE_SIZE);
  if (length >= 0) {
    settings->mode_given = true;
    bool known = false;
    for (const ModeName& row : kModes) {
      if (smtp_ascii_equal(value, length, row.name)) {
        settings->mode = row.mode;
        known = true;
      }
    }
    if (!known) return refuse("EMAILTLS", value, length);
  }
  length = smtp_read_option("EMAILTLSVERIFY", value, VALUE_SIZE);
  if (length >= 0) {
    if (smtp_ascii_equal(value, length, "NO")) {
      settings->verify = false;
    } else if (!smtp_ascii_equal(value, length, "YES")) {
      return refuse("EMAILTLSVERIFY", value, length);
    }
  }
  // A value that does not fit reads as unset: the chain and the name are then checked against
  // the system's store, so a lost setting can only make the check stricter.
  length = smtp_read_option("EMAILCAFILE", settings->ca_file, TLS_PATH_SIZE - 1);
  settings->ca_file_len = length > 0 ? length : 0;
  char pin[TLS_PATH_SIZE];
  length = smtp_read_option("EMAILTLSFINGERPRINT", pin, TLS_PATH_SIZE);
  if (length > TLS_FINGERPRINT_SIZE) return refuse("EMAILTLSFINGERPRINT", pin, length);
  if (length > 0) copy_bytes(settings->fingerprint, pin, static_cast<size_t>(length));
  settings->fingerprint_len = length > 0 ? length : 0;
  return 0;
}

int32_t smtp_tls_default_port(const TlsSettings& settings) {
  return kDefaultPorts[static_cast<int>(settings.mode)];
}

}  // namespace qor
