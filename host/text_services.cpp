// Text services of the host: ASCII case conversion in place (wzstrup, wzstrlo), decimal text to
// number (wzrlchr), and the comparisons of sessions with a language descriptor (wzsxcmn,
// wzsxeqn), which must not fold a byte that belongs to a multi-byte character.
//
// The comparisons keep the results of the module's single-byte ones: wzsxcmn gives 0 or plus or
// minus the 1-based position of the first difference, the shorter text taken as padded with
// blanks; wzsxeqn gives 1 for texts of one length that are equal, else 0. In a UTF-8 session
// ASCII letters compare without regard to case and every other byte as it stands (no byte of a
// UTF-8 sequence is below 128, so folding ASCII cannot touch one); in any other multi-byte
// encoding a trailing byte can look like an ASCII letter, so bytes compare as they stand.
#include <cstring>

#include "qor/host.h"
#include "services.h"

namespace qor::kit::svc {

namespace {

constexpr int32_t kUtf8 = 12;

bool session_is_utf8() {
  const Gcb* gcb = Host::current()->gcb();
  const int32_t encoding =
      gcb->language != nullptr ? gcb->language->default_encoding : gcb->session_encoding;
  return encoding == kUtf8;
}

uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// The byte as the comparison sees it.
uint8_t compared(const char* text, int32_t i, bool fold) {
  const uint8_t c = static_cast<uint8_t>(text[i]);
  return fold ? ascii_upper(c) : c;
}

}  // namespace

int32_t wzstrup(char* text, int32_t length) {
  if (text == nullptr) return length > 0 ? HOST_RC_FAILED : 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
  }
  return 0;
}

int32_t wzstrlo(char* text, int32_t length) {
  if (text == nullptr) return length > 0 ? HOST_RC_FAILED : 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
  }
  return 0;
}

// Optional leading blanks, then only decimal digits to the end of the text, at most 2147483647.
// *aux receives the number of bytes used. Anything else is not a number: HOST_RC_FAILED, and the
// value is 0.
int32_t wzrlchr(const char* text, int32_t length, int32_t, int32_t* aux, int32_t* value) {
  if (value == nullptr) return HOST_RC_FAILED;
  *value = 0;
  if (text == nullptr || length <= 0) return HOST_RC_FAILED;
  int32_t pos = 0;
  while (pos < length && text[pos] == ' ') ++pos;
  if (pos == length) return HOST_RC_FAILED;
  int64_t number = 0;
  for (; pos < length; ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return HOST_RC_FAILED;
    number = number * 10 + (text[pos] - '0');
    if (number > 0x7FFFFFFF) return HOST_RC_FAILED;
  }
  *value = static_cast<int32_t>(number);
  if (aux != nullptr) *aux = length;
  return 0;
}

int32_t wzsxcmn(const char* a, int32_t la, const char* b, int32_t lb, int32_t) {
  if (la < 0 || a == nullptr) la = 0;
  if (lb < 0 || b == nullptr) lb = 0;
  const bool fold = session_is_utf8();
  const int32_t common = la < lb ? la : lb;
  for (int32_t i = 0; i < common; ++i) {
    const uint8_t ca = compared(a, i, fold), cb = compared(b, i, fold);
    if (ca != cb) return ca > cb ? i + 1 : -(i + 1);
  }
  const bool a_longer = la > lb;
  const char* rest = a_longer ? a : b;
  const int32_t longer = a_longer ? la : lb;
  for (int32_t i = common; i < longer; ++i) {
    const uint8_t c = compared(rest, i, fold);
    if (c == ' ') continue;
    return (c > ' ') == a_longer ? i + 1 : -(i + 1);
  }
  return 0;
}

int32_t wzsxeqn(const char* a, int32_t la, const char* b, int32_t lb) {
  if (la < 0 || a == nullptr) la = 0;
  if (lb < 0 || b == nullptr) lb = 0;
  if (la != lb) return 0;
  const bool fold = session_is_utf8();
  for (int32_t i = 0; i < la; ++i) {
    if (compared(a, i, fold) != compared(b, i, fold)) return 0;
  }
  return 1;
}

}  // namespace qor::kit::svc
