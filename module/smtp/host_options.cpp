// Reading the SMTP transport's host options and comparing keywords: smtp_read_option,
// smtp_option_is and smtp_ascii_equal. An option that is not set, or whose value does not fit
// the caller's buffer, reads as not set (-1); nothing here logs or fails.
#include "smtp/host_options.h"

#include "frame/services.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t OPTION_VALUE_SIZE = 64;  // enough for every keyword-valued option

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int32_t smtp_read_option(const char* name, char* text, int32_t size) {
  if (name == nullptr || text == nullptr || size <= 0) return -1;
  char* cursor = text;
  int32_t length = size;
  Status status = host::yyrcgef(name, wzstlen(name), 0, 0, 0, &cursor, &length, 0, 0);
  if (status != 0 || length < 0 || length > size) return -1;
  return length;
}

bool smtp_option_is(const char* name, const char* value) {
  char text[OPTION_VALUE_SIZE];
  int32_t length = smtp_read_option(name, text, OPTION_VALUE_SIZE);
  return length >= 0 && smtp_ascii_equal(text, length, value);
}

bool smtp_option_asks(const char* name) {
  char text[OPTION_VALUE_SIZE];
  int32_t length = smtp_read_option(name, text, OPTION_VALUE_SIZE);
  return length >= 0 && !smtp_ascii_equal(text, length, "NONE");
}

bool smtp_ascii_equal(const char* a, int32_t a_len, const char* b) {
  if (a == nullptr || b == nullptr || a_len < 0) return false;
  for (int32_t i = 0; i < a_len; ++i) {
    if (b[i] == '\0' || ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return b[a_len] == '\0';
}

}  // namespace qor
