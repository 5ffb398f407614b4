// Streaming Base64 lines and quoted-printable.
#include "transfer_encoding.h"

#include "base64.h"

namespace qormailer {

namespace {

// Encodes a stream without needing it whole: each encoder keeps back just what it cannot yet
// decide and writes the rest to the Output. finish() must follow the last feed(), or those held
// bytes are lost.
constexpr size_t LINE_CHARACTERS = 76;
constexpr size_t LINE_BYTES = LINE_CHARACTERS / 4 * 3;  // 57 bytes make one full line
constexpr size_t BLOCK_LINES = 8192;                    // lines encoded at a time

}  // namespace

void Base64Lines::feed(std::string_view bytes) {
  // Completes the carried line first. With 50 bytes carried and 20 arriving, 7 fill the line and
  // 13 become the new carry.
  if (!carry_.empty()) {
    size_t take = LINE_BYTES - carry_.size() < bytes.size() ? LINE_BYTES - carry_.size()
                                                            : bytes.size();
    carry_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (carry_.size() < LINE_BYTES) return;
    out_.write(base64_encode(carry_, LINE_CHARACTERS));
    carry_.clear();
  }
  // Whole lines are multiples of three bytes, so no padding appears before the end of the text.
  while (bytes.size() >= LINE_BYTES) {
    size_t lines = bytes.size() / LINE_BYTES < BLOCK_LINES ? bytes.size() / LINE_BYTES
                                                           : BLOCK_LINES;
    out_.write(base64_encode(bytes.substr(0, lines * LINE_BYTES), LINE_CHARACTERS));
    bytes.remove_prefix(lines * LINE_BYTES);
  }
  carry_.assign(bytes.data(), bytes.size());
}

void Base64Lines::finish() {
  if (!carry_.empty()) out_.write(base64_encode(carry_, LINE_CHARACTERS));
  carry_.clear();
}

void QuotedPrintable::feed(std::string_view bytes) {
  for (char byte : bytes) {
    unsigned char c = static_cast<unsigned char>(byte);
    // Each byte waits for its successor, since a blank is encoded only when a line feed follows.
    if (holding_) encode(held_, c == '\n');
    held_ = c;
    holding_ = true;
  }
}

void QuotedPrintable::finish() {
  // The end of the text counts as a line end, so a final blank is encoded.
  if (holding_) encode(held_, true);
  holding_ = false;
}

void QuotedPrintable::put(const char* piece, size_t n) {
  // One column stays free for the "=" of a soft break. At column 73 a three-character escape would
  // reach 76, so it moves whole to the next line.
  if (column_ + n > LINE_CHARACTERS - 1) {
    out_.write("=\n");
    column_ = 0;
  }
  out_.write(std::string_view(piece, n));
  column_ += n;
}

void QuotedPrintable::encode(unsigned char c, bool line_end_follows) {
  static const char hex[] = "0123456789ABCDEF";
  if (c == '\n') {
    out_.put('\n');
    column_ = 0;
  } else if ((c >= 33 && c <= 126 && c != '=') ||
             ((c == ' ' || c == '\t') && !line_end_follows)) {
    char plain = static_cast<char>(c);
    put(&plain, 1);
  } else {
    // Byte E9 becomes "=E9"; a CR is escaped too, as "=0D".
    const char escaped[] = {'=', hex[c >> 4], hex[c & 15]};
    put(escaped, 3);
  }
}

}  // namespace qormailer
