// The choice of the multipart boundary: one pass over the text that goes out as lines notes
// every "--NEXTPART" and every "--NEXTPART_dd" it holds, letters in any case, across record
// ends; the first candidate not noted is the boundary. See boundary.h.
#include "smtp/boundary.h"

#include "frame/globals.h"
#include "frame/services.h"

namespace qor {

namespace {

constexpr char kBase[] = "NEXTPART";
constexpr int32_t BASE_LEN = 8;
constexpr int32_t CANDIDATES = 100;  // NEXTPART_00 .. NEXTPART_99
constexpr char kDelimiter[] = "--NEXTPART";
constexpr int32_t DELIMITER_LEN = 10;
constexpr int32_t WINDOW = DELIMITER_LEN + 3;  // "--NEXTPART_dd"

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Looks at the text a byte at a time, keeping the last WINDOW bytes.
class DelimiterScan {
 public:
  void feed(const char* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) take(bytes[i]);
  }
  // The index of the first free candidate: -1 for NEXTPART itself, CANDIDATES when none is free.
  int32_t first_free() const {
    if (!base_held_) return -1;
    for (int32_t k = 0; k < CANDIDATES; ++k) {
      if (!held_[k]) return k;
    }
    return CANDIDATES;
  }

 private:
  void take(char c) {
    c = upper(c);
    for (int32_t i = 1; i < WINDOW; ++i) window_[i - 1] = window_[i];
    window_[WINDOW - 1] = c;
    if (seen_ < WINDOW) ++seen_;
    if (c == 'T' && ends_with_delimiter(0)) base_held_ = true;
    if (is_digit(c) && is_digit(window_[WINDOW - 2]) && window_[WINDOW - 3] == '_' &&
        ends_with_delimiter(3)) {
      held_[(window_[WINDOW - 2] - '0') * 10 + (c - '0')] = true;
    }
  }
  // Whether "--NEXTPART" ends `back` bytes before the last one taken.
  bool ends_with_delimiter(int32_t back) const {
    if (seen_ < DELIMITER_LEN + back) return false;
    const char* end = window_ + WINDOW - back;
    for (int32_t i = 0; i < DELIMITER_LEN; ++i) {
      if (end[i - DELIMITER_LEN] != kDelimiter[i]) return false;
    }
    return true;
  }

  char window_[WINDOW] = {};
  int32_t seen_ = 0;
  bool base_held_ = false;
  bool held_[CANDIDATES] = {};
};

void feed_scan(void* context, const char* bytes, int32_t n) {
  static_cast<DelimiterScan*>(context)->feed(bytes, n);
}

}  // namespace

Status smtp_choose_boundary(MessageBuffer* buffer, bool body_as_lines, SmtpSession* session) {
  DelimiterScan scan;
  if (body_as_lines) {
    for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
      scan.feed(line->text, line->length);
    }
  }
  smtp_scan_text_parts(buffer->attachments, &feed_scan, &scan);
  int32_t k = scan.first_free();
  if (k >= CANDIDATES) {
    host::wrmksub(2, nullptr, 0, "ATTACH", 6);
    return RC_BADVALUE;
  }
  copy_bytes(session->boundary, kBase, BASE_LEN);
  session->boundary_len = BASE_LEN;
  if (k >= 0) {
    session->boundary[BASE_LEN] = '_';
    session->boundary[BASE_LEN + 1] = static_cast<char>('0' + k / 10);
    session->boundary[BASE_LEN + 2] = static_cast<char>('0' + k % 10);
    session->boundary_len = BASE_LEN + 3;
  }
  return 0;
}

}  // namespace qor
