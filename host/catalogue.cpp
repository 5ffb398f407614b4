// The message catalogue: the text of every message the module logs or returns, by message
// group and number, with %1 for the insert prepared by wrmksub; and the names of the statuses.
#include <cstdio>
#include <cstring>

#include "qor/host.h"
#include "services.h"

namespace qor::kit {

namespace {

// One message text, keyed by group and number together, since the same number recurs in several
// groups: number 17 is a "To" line in group 17 and a server error in group 683. A new row must use
// a pair not yet in the table, because the search in catalogue_text stops at the first match.
struct CatalogueRow {
  // For a status this is its facility, as describe_status passes the facility here and the status
  // number as the message number; both parts must therefore match the bits of the status.
  int32_t group;
  int32_t number;
  // May hold markers from %1 to %9, which format_message replaces; catalogue_text hands the text
  // out with its markers still in place.
  const char* text;
};

// Status codes live in the facility of bits 11 to 21 and the number of bits 0 to 10.
constexpr CatalogueRow kCatalogue[] = {
    // delivery log and device description
    {17, 16, "E-mail message sent."},
    {17, 17, "  To: %1"},
    {17, 18, "  Cc: %1"},
    {17, 19, "  Subject: %1"},
    {17, 20, "  Attachments: %1"},
    {17, 28, "E-Mail Device"},
    // the module's own group
    {683, 2, "The system option EMAILHOST could not be read."},
    {683, 3, "The system option EMAILPORT could not be read."},
    {683, 4, "No socket could be created for the SMTP connection."},
    {683, 5, "The connection to the SMTP server failed."},
    {683, 6, "The local host name could not be obtained."},
    {683, 7, "The message has no TO recipient."},
    {683, 10, "There is no memory for the SMTP host name, sender or encoding buffer."},
    {683, 15, "The attachment file %1 could not be opened."},
    {683, 17, "The SMTP server is not available: %1"},
    {683, 18, "The SMTP server refused the request for now: %1"},
    {683, 19, "The SMTP server refused the request: %1"},
    {683, 20, "The address list has no further address."},
    {683, 21, "The address %1 is too long."},
    {683, 22, "No user name is known for the default sender."},
    {683, 23, "TLS could not be started with the SMTP server: %1"},
    {683, 24, "Warning: EMAILTLSVERIFY=NO: the certificate of %1 is not checked; the connection "
              "can be read and changed by anyone on the way."},
    {683, 40, "The attachment file %1 changed while it was sent; the message was not sent."},
    {683, 50, "The login to the SMTP server failed: %1"},
    {683, 51, "The SMTP server cannot take this message: %1"},
    // host facilities
    {0, 0, "The request completed."},
    {0, 7, "The recipient list is empty."},
    {1, 2, "There are no more entries."},
    {1, 3, "There is not enough memory."},
    {1, 11, "The operation is not supported by the EMAIL device."},
    {1, 128, "The system option is not set."},
    {1, 129, "The name is not known: %1"},
    {1, 130, "No reply arrived within the time-out%1."},
    {1, 131, "The connection was closed by the peer."},
    {1, 132, "A converted text was cut to the %1 bytes that fit its buffer."},
    {1, 133, "PIPE command: %1"},
    {1, 134, "The PIPE command wrote %1 more bytes of error output, not shown."},
    {1, 135, "The PIPE command ended with %1."},
    {1, 136, "The TLS connection failed: %1"},
    {1, 253, "The host service failed: %1"},
    {1, 254, "The host service is not available."},
    {2, 4, "The file reference is not assigned."},
    {2, 8, "The file reference name begins with an underscore."},
    {2, 14, "The file reference name is not valid."},
    {2, 23, "Syntax error in the option %1."},
    {2, 24, "The value of the option %1 is not valid."},
    {2, 25, "The file reference for %1 is already open."},
    {2, 26, "The e-mail system is not SMTP or the mailer could not be prepared."},
    {2, 33, "The EMAIL device cannot be opened for input."},
    {2, 37, "A required argument is missing."},
    {2, 56, "The mailer program reported a failure."},
    {2, 59, "The e-mail address %1 is not valid."},
    {4, 10, "The text is not a number."},
    {4, 14, "The sign of the number is not allowed."},
    {4, 15, "The number is out of range."},
};

// Pairs a status with the symbolic name printed for it. The names are kept apart from the texts in
// kCatalogue, so a new status needs a row in both tables: without a name it shows as "host
// status", without a text it gets the numbered fallback of format_message.
struct StatusName {
  Status status;
  const char* name;
};

constexpr StatusName kStatusNames[] = {
    {RC_NOMEM, "RC_NOMEM"},
    {RC_NOTSUPP, "RC_NOTSUPP"},
    {RC_NOTASSIGNED, "RC_NOTASSIGNED"},
    {RC_BADNAME, "RC_BADNAME"},
    {RC_SYNTAX, "RC_SYNTAX"},
    {RC_BADVALUE, "RC_BADVALUE"},
    {RC_INUSE, "RC_INUSE"},
    {RC_EMAILSYS, "RC_EMAILSYS"},
    {RC_NOINPUT, "RC_NOINPUT"},
    {RC_BADARG, "RC_BADARG"},
    {RC_MAILER, "RC_MAILER"},
    {RC_BADADDR, "RC_BADADDR"},
    {RC_NOTNUM, "RC_NOTNUM"},
    {RC_NUMSIGN, "RC_NUMSIGN"},
    {RC_NUMRANGE, "RC_NUMRANGE"},
    {RC_NOMORE, "RC_NOMORE"},
    {RC_USCORENAME, "RC_USCORENAME"},
    {RC_NORCPT, "RC_NORCPT"},
    {RC_SMTP421, "RC_SMTP421"},
    {RC_SMTPBUSY, "RC_SMTPBUSY"},
    {RC_SMTPFAIL, "RC_SMTPFAIL"},
    {RC_ENDLIST, "RC_ENDLIST"},
    {RC_TOOLONG, "RC_TOOLONG"},
    {RC_NOUSER, "RC_NOUSER"},
    {RC_NOTLS, "RC_NOTLS"},
    {RC_AUTHFAIL, "RC_AUTHFAIL"},
    {RC_SMTPLIMIT, "RC_SMTPLIMIT"},
    {HOST_RC_UNAVAILABLE, "HOST_RC_UNAVAILABLE"},
    {HOST_RC_FAILED, "HOST_RC_FAILED"},
    {HOST_RC_NOOPTION, "HOST_RC_NOOPTION"},
    {HOST_RC_UNKNOWN, "HOST_RC_UNKNOWN"},
    {HOST_RC_TIMEOUT, "HOST_RC_TIMEOUT"},
    {HOST_RC_CLOSED, "HOST_RC_CLOSED"},
    {HOST_RC_TLS, "HOST_RC_TLS"},
};

}  // namespace

// Returns a copy of the raw text, or no value for an unknown pair, so that callers can choose
// their own answer: format_message builds a substitute and wkread returns HOST_RC_UNKNOWN.
std::optional<std::string> Host::catalogue_text(int32_t group, int32_t number) {
  for (const CatalogueRow& row : kCatalogue) {
    if (row.group == group && row.number == number) return std::string(row.text);
  }
  return std::nullopt;
}

// Expands the inserts in one pass over the pattern. Inserted text goes straight to the output and
// is not scanned again, so a percent sign inside an address or a server reply stays as it is.
std::string Host::format_message(int32_t group, int32_t number,
                                 const std::vector<std::string>& inserts) {
  std::optional<std::string> text = catalogue_text(group, number);
  std::string pattern;
  if (text) {
    pattern = *text;
  } else {
    // Large enough for two full 32-bit numbers with their signs and the fixed words, 41 characters
    // in all.
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "Message %d of group %d.", number, group);
    pattern = fallback;
    // An unknown message still shows its first insert: group 683, number 99 with the insert "x"
    // gives "Message 99 of group 683. x". Further inserts are dropped.
    if (!inserts.empty()) pattern += " %1";
  }
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only a percent sign followed by 1 to 9 is a marker; "%0" or a percent sign at the very end
    // is copied as ordinary text.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      size_t index = static_cast<size_t>(pattern[i + 1] - '1');
      // A marker without an insert vanishes, which optional parts rely on: "time-out%1." reads
      // "time-out." when nothing is supplied.
      if (index < inserts.size()) out += inserts[index];
      // Steps over the digit, which would otherwise be copied after the insert.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string Host::status_name(Status status) {
  // Success has no row in kStatusNames, so it is answered before the search.
  if (status == 0) return "RC_OK";
  for (const StatusName& row : kStatusNames) {
    if (status_is(status, row.status)) return row.name;
  }
  return "host status";
}

// Joins name, hexadecimal code and message text; status 0 without inserts gives "RC_OK
// (0x00000000): The request completed." It reads the host's stored inserts and leaves them in
// place, so the text is right only while they still belong to this status.
std::string Host::describe_status(Status status) const {
  char code[16];
  // The cast to unsigned prints the whole bit pattern, so a negative status shows as eight
  // hexadecimal digits.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(status));
  std::string text = format_message(status_facility(status), status_number(status), inserts_);
  return status_name(status) + " (" + code + "): " + text;
}

}  // namespace qor::kit
