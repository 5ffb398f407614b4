// Text services of the host: ASCII case conversion in place (wzstrup, wzstrlo), decimal text to
// number (wzrlchr), and the comparisons of sessions with a language descriptor (wzsxcmn,
// wzsxeqn), which must not fold a byte that belongs to a multi-byte character.
//
// The comparisons keep the results of the module's single-byte ones: wzsxcmn gives 0 or plus or
// minus the 1-based position of the first difference, the shorter text taken as padded with
// blanks; wzsxeqn gives 1 for texts of one length that are equal, else 0. Positions count bytes.
// An ASCII letter compares without regard to case only where it stands as a character of its
// own: each text is walked by the rules of the session encoding, and the bytes inside a
// multi-byte character (a Shift_JIS or Big5 trailing byte, the double-byte run of an ISO-2022
// text) compare as they stand, since they may look like letters. In UTF-8 and the EUC
// encodings every byte of a multi-byte character is 128 or above, so no such byte is a letter.
// An encoding the host does not know compares byte for byte.
#include <cstring>

#include "qor/host.h"
#include "services.h"

namespace qor::kit::svc {

namespace {

// How the bytes of a text in one encoding are grouped into characters, as far as folding goes.
enum class Structure {
  kBytes,       // unknown: nothing is folded
  kAsciiSafe,   // single-byte sets, UTF-8, EUC: any ASCII byte is a character of its own
  kLeadTrail,   // Shift_JIS, Big5, GBK, GB18030: a lead byte is followed by trailing bytes
  kIso2022,     // escape and shift sequences switch between ASCII and double-byte runs
};

Structure structure_of(int32_t encoding) {
  if ((encoding >= 1 && encoding <= 29) || encoding == 62) return Structure::kAsciiSafe;
  switch (encoding) {
    case 41: case 43: case 45: return Structure::kAsciiSafe;               // EUC-JP, EUC-CN, EUC-KR
    case 40: case 44: case 46: case 47: return Structure::kLeadTrail;     // SJIS, Big5, GBK, GB18030
    case 42: case 48: case 49: case 50: return Structure::kIso2022;
    default: return Structure::kBytes;
  }
}

// Walks one text and tells, byte by byte, whether the byte may be case-folded.
class FoldScanner {
 public:
  FoldScanner(Structure structure, int32_t encoding) : structure_(structure), encoding_(encoding) {}

  bool foldable(uint8_t c) {
    switch (structure_) {
      case Structure::kBytes:
        return false;
      case Structure::kAsciiSafe:
        return true;
      case Structure::kLeadTrail:
        if (trailing_ > 0) {
          --trailing_;
          // GB18030: a digit after the lead byte makes a four-byte character.
          if (encoding_ == 47 && trailing_ == 0 && four_byte_pending_ && c >= 0x30 && c <= 0x39) {
            trailing_ = 2;
          }
          four_byte_pending_ = false;
          return false;
        }
        if (is_lead(c)) {
          trailing_ = 1;
          four_byte_pending_ = encoding_ == 47;
          return false;
        }
        return true;
      case Structure::kIso2022:
        if (escape_ == 1) {
          escape_ = 0;
          if (c == '$') double_byte_ = true;        // ESC $ ... designates a double-byte set
          else if (c == '(') double_byte_ = false;  // ESC ( B / ESC ( J: back to one byte
          return false;
        }
        if (c == 0x1B) {
          escape_ = 1;
          return false;
        }
        if (c == 0x0E) double_byte_ = true;   // shift out
        if (c == 0x0F) double_byte_ = false;  // shift in
        return !double_byte_;
    }
    return false;
  }

 private:
  bool is_lead(uint8_t c) const {
    if (encoding_ == 40) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    return c >= 0x81 && c <= 0xFE;
  }

  Structure structure_;
  int32_t encoding_;
  int32_t trailing_ = 0;
  bool four_byte_pending_ = false;
  int32_t escape_ = 0;
  bool double_byte_ = false;
};

int32_t session_encoding() {
  const Gcb* gcb = Host::current()->gcb();
  return gcb->language != nullptr ? gcb->language->default_encoding : gcb->session_encoding;
}

uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// A text walked byte by byte, each byte as the comparison sees it.
class ComparedText {
 public:
  ComparedText(const char* text, int32_t encoding)
      : text_(text), scanner_(structure_of(encoding), encoding) {}
  uint8_t byte(int32_t i) {
    const uint8_t c = static_cast<uint8_t>(text_[i]);
    return scanner_.foldable(c) ? ascii_upper(c) : c;
  }

 private:
  const char* text_;
  FoldScanner scanner_;
};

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
  const int32_t encoding = session_encoding();
  ComparedText ta(a, encoding), tb(b, encoding);
  const int32_t common = la < lb ? la : lb;
  for (int32_t i = 0; i < common; ++i) {
    const uint8_t ca = ta.byte(i), cb = tb.byte(i);
    if (ca != cb) return ca > cb ? i + 1 : -(i + 1);
  }
  const bool a_longer = la > lb;
  ComparedText& rest = a_longer ? ta : tb;
  const int32_t longer = a_longer ? la : lb;
  for (int32_t i = common; i < longer; ++i) {
    const uint8_t c = rest.byte(i);
    if (c == ' ') continue;
    return (c > ' ') == a_longer ? i + 1 : -(i + 1);
  }
  return 0;
}

int32_t wzsxeqn(const char* a, int32_t la, const char* b, int32_t lb) {
  if (la < 0 || a == nullptr) la = 0;
  if (lb < 0 || b == nullptr) lb = 0;
  if (la != lb) return 0;
  const int32_t encoding = session_encoding();
  ComparedText ta(a, encoding), tb(b, encoding);
  for (int32_t i = 0; i < la; ++i) {
    if (ta.byte(i) != tb.byte(i)) return 0;
  }
  return 1;
}

}  // namespace qor::kit::svc
