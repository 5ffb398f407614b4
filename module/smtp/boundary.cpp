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

// Looks at the text a byte at a time, keeping the last WINDOW bytes in a ring.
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
    ring_[next_] = c;
    next_ = next_ + 1 == WINDOW ? 0 : next_ + 1;
    if (seen_ < WINDOW) ++seen_;
    if (c == 'T') {
      if (delimiter_ends(0)) base_held_ = true;
    } else if (is_digit(c) && is_digit(back(1)) && back(2) == '_' && delimiter_ends(3)) {
      held_[(back(1) - '0') * 10 + (c - '0')] = true;
    }
  }
  // The byte taken `k` bytes before the last one.
  char back(int32_t k) const { return ring_[(next_ + 2 * WINDOW - 1 - k) % WINDOW]; }
  // Whether "--NEXTPART" ends `skip` bytes before the last byte taken.
  bool delimiter_ends(int32_t skip) const {
    if (seen_ < DELIMITER_LEN + skip) return false;
    for (int32_t i = 0; i < DELIMITER_LEN; ++i) {
      if (back(skip + i) != kDelimiter[DELIMITER_LEN - 1 - i]) return false;
    }
    return true;
  }

  char ring_[WINDOW] = {};
  int32_t next_ = 0;  // where the next byte goes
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
