// wztxc2b: greatest number of bytes that n characters can take in a host encoding, from the
// host's encoding descriptor: n times the greatest bytes per character, or for an encoding with
// shift sequences the worst case of characters alternating between single and double bytes,
// each double-byte one wrapped in a shift-out and a shift-in sequence.
//
// An encoding the host describes no descriptor for (a number outside the table, or an entry
// without a byte count) is sized at 4 bytes per character, the most any encoding we convert to
// needs, so a conversion buffer is never too small. Results too large for 32 bits are clamped.
#include "frame/globals.h"
#include "util/util.h"

namespace {

constexpr int64_t kUnknownBytesPerChar = 4;
constexpr int64_t kLargest = 0x7FFFFFFF;

}  // namespace

extern "C" int32_t wztxc2b(int32_t n, int32_t encoding) {
  if (n <= 0) return 0;
  const qor::Gcb* gcb = qor::v_global_gcb_anchor;
  const qor::EncodingDescriptor* descriptor = nullptr;
  if (gcb != nullptr && gcb->encodings != nullptr && encoding >= 0 &&
      encoding < gcb->encoding_count && gcb->encodings[encoding].bytes_per_char > 0) {
    descriptor = &gcb->encodings[encoding];
  }
  const int64_t count = n;
  int64_t bytes;
  if (descriptor == nullptr) {
    bytes = count * kUnknownBytesPerChar;
  } else if (descriptor->kind == qor::ENCODING_KIND_SHIFTED) {
    const int64_t shift = descriptor->shift_length > 0 ? descriptor->shift_length : 0;
    bytes = ((count + 1) / 2) * (2 * shift + 2) + count / 2;
  } else {
    bytes = count * descriptor->bytes_per_char;
  }
  return static_cast<int32_t>(bytes > kLargest ? kLargest : bytes);
}
