// The Base64 codec: any text through the decoder into a buffer of exactly the size its sizing
// rule asks for, and the input bytes encoded (plain and in MIME lines, each into a buffer of
// exactly the size the encoder's rule gives) and decoded back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_host.h"
#include "util/util.h"

namespace {

using qor::fuzz::check;

int32_t encoded_size(int32_t n, bool lines) {
  int32_t chars = 4 * ((n + 2) / 3);
  return lines ? chars + chars / 76 + 2 : chars;
}

int32_t decoded_size(int32_t n) { return n / 4 * 3 + 4; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const int32_t n = static_cast<int32_t>(size);

  // Any text: the decoder writes no more than its rule allows.
  {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    const int32_t room = decoded_size(n);
    std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
    int32_t length = -1;
    int32_t rc = decode_base64(text.get(), n, out.get(), room, &length);
    check(rc == 0 || rc == -1, "the decoder answers 0 or -1");
    check(length >= 0 && length <= room, "the decoded length fits the buffer");
    check(length <= n / 4 * 3 + 3, "no more bytes than the groups hold");
  }

  // The bytes themselves, encoded and decoded back.
  for (int32_t lines : {0, 1}) {
    const int32_t room = encoded_size(n, lines != 0);
    std::unique_ptr<char[]> encoded(new char[room > 0 ? room : 1]);
    int32_t encoded_len = -1;
    int32_t rc = encode_base64(size > 0 ? data : reinterpret_cast<const unsigned char*>(""), n,
                               encoded.get(), room, &encoded_len, lines);
    check(rc == 0, "the encoder takes a buffer of the size its rule gives");
    check(encoded_len >= 0 && encoded_len <= room, "the encoded length fits the buffer");
    const int32_t back_room = decoded_size(encoded_len);
    std::unique_ptr<unsigned char[]> back(new unsigned char[back_room]);
    int32_t back_len = -1;
    rc = decode_base64(encoded.get(), encoded_len, back.get(), back_room, &back_len);
    check(rc == 0, "our own encoding decodes cleanly");
    check(back_len == n && (n == 0 || std::memcmp(back.get(), data, size) == 0),
          "the round trip gives back the bytes");
  }
  return 0;
}
