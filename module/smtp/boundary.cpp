// The choice of the multipart boundary. See boundary.h.
#include "smtp/boundary.h"

#include "frame/globals.h"
#include "frame/services.h"

namespace qor {

namespace {

constexpr char kBase[] = "NEXTPART";
constexpr int32_t BASE_LEN = 8;
constexpr char kDelimiter[] = "--NEXTPART";
constexpr int32_t DELIMITER_LEN = 10;
constexpr int32_t RANDOM_DIGITS = 32;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What differs between runs and processes: the time of day to its fraction of a second, the
// date, and where this process's stack and module lie (placed anew for every process).
uint64_t run_seed(const SmtpSession* session) {
  int32_t hour = 0, minute = 0, month = 0, day = 0, year = 0;
  double seconds = 0;
  host::wztime(&hour, &minute, &seconds);
  host::wzdate(&month, &day, &year);
  uint64_t seed = static_cast<uint64_t>(seconds * 1e9) ^ (static_cast<uint64_t>(hour) << 40) ^
                  (static_cast<uint64_t>(minute) << 48) ^
                  (static_cast<uint64_t>(year * 400 + month * 31 + day) << 20);
  seed ^= reinterpret_cast<uintptr_t>(&seed) * 0x9E3779B97F4A7C15ull;
  seed ^= reinterpret_cast<uintptr_t>(session) << 7;
  seed ^= reinterpret_cast<uintptr_t>(&run_seed) << 13;
  static uint64_t calls = 0;
  return seed + ++calls * 0xD1B54A32D192ED03ull;
}

}  // namespace

void BoundaryScan::feed(const char* bytes, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    char c = upper(bytes[i]);
    mix_ = (mix_ ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
    if (c == kDelimiter[matched_]) {
      if (++matched_ == DELIMITER_LEN) {
        base_held_ = true;
        matched_ = 0;
      }
    } else {
      // Only a "-" can restart a match of "--NEXTPART" ("---NEXTPART" holds it too).
      matched_ = c == '-' ? (matched_ == 1 || matched_ == 2 ? 2 : 1) : 0;
    }
  }
}

void smtp_set_boundary(const BoundaryScan& scan, SmtpSession* session) {
  copy_bytes(session->boundary, kBase, BASE_LEN);
  session->boundary_len = BASE_LEN;
  if (!scan.holds_base()) return;
  uint64_t state = scan.mix() ^ run_seed(session);
  static const char kHex[] = "0123456789abcdef";
  char* out = session->boundary + BASE_LEN;
  *out++ = '_';
  for (int32_t k = 0; k < RANDOM_DIGITS; k += 16) {
    uint64_t value = splitmix(&state);
    for (int32_t d = 0; d < 16; ++d) *out++ = kHex[(value >> (4 * d)) & 0xF];
  }
  session->boundary_len = BASE_LEN + 1 + RANDOM_DIGITS;
}

}  // namespace qor
