// Charset names and iconv conversions.
#include "charsets.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <map>

namespace qormailer {

namespace {

// Owns one iconv conversion descriptor.
class Converter {
 public:
  // iconv_open takes the target charset first, the reverse of this constructor's order. A failed
  // open throws nothing; it leaves the value -1, which ok() tests for.
  Converter(const std::string& from, const std::string& to)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string mime_charset(const std::string& name) {
  // The keys are lower case because the lookup uses the lowered name: "Latin1" becomes "latin1"
  // and then "iso-8859-1".
  static const std::map<std::string, std::string> aliases = {
      {"utf8", "utf-8"},           {"ascii", "us-ascii"},         {"latin1", "iso-8859-1"},
      {"latin-1", "iso-8859-1"},   {"latin9", "iso-8859-15"},     {"wlatin1", "windows-1252"},
      {"cp1252", "windows-1252"},  {"shift-jis", "shift_jis"},    {"sjis", "shift_jis"},
      {"eucjp", "euc-jp"},         {"euckr", "euc-kr"},           {"gb2312", "gb2312"},
  };
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = aliases.find(lower);
  return it != aliases.end() ? it->second : lower;
}

std::optional<std::string> convert_charset(const std::string& bytes, const std::string& from,
                                           const std::string& to) {
  Converter converter(from, to);
  if (!converter.ok()) return std::nullopt;
  std::string out;
  std::string input = bytes;
  char* in = input.data();
  size_t in_left = input.size();
  char chunk[4096];
  // Converts until the input is used up, then calls iconv once more without input. E2BIG only
  // means that the chunk is full: in and in_left have moved past what was converted, so the next
  // turn goes on from there with an empty chunk. A character cut at the end of the input is an
  // error here.
  for (bool flushing = false;;) {
    char* out_at = chunk;
    size_t out_left = sizeof chunk;
    size_t done = flushing ? iconv(converter.get(), nullptr, nullptr, &out_at, &out_left)
                           : iconv(converter.get(), &in, &in_left, &out_at, &out_left);
    out.append(chunk, sizeof chunk - out_left);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) return std::nullopt;
    if (done != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // then write the shift back to the initial state
    }
  }
  return out;
}

CharsetConversion::CharsetConversion(const std::string& from, const std::string& to)
    : cd_(iconv_open(to.c_str(), from.c_str())) {}

CharsetConversion::~CharsetConversion() {
  if (ok()) iconv_close(static_cast<iconv_t>(cd_));
}

bool CharsetConversion::ok() const { return cd_ != reinterpret_cast<void*>(-1); }

bool CharsetConversion::feed(std::string_view bytes, const Out& out) {
  if (!ok()) return false;
  // Bytes held back from the last piece go in front of the new ones. In UTF-8, a C3 that ends one
  // piece waits in carry_, and iconv sees C3 A9 when the next piece begins with A9.
  std::string input = carry_;
  input.append(bytes.data(), bytes.size());
  carry_.clear();
  char* in = input.data();
  size_t in_left = input.size();
  char chunk[16384];
  while (in_left > 0) {
    char* out_at = chunk;
    size_t out_left = sizeof chunk;
    size_t done = iconv(static_cast<iconv_t>(cd_), &in, &in_left, &out_at, &out_left);
    if (out_left < sizeof chunk) out(std::string_view(chunk, sizeof chunk - out_left));
    if (done != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno != EINVAL) return false;
    carry_.assign(in, in_left);  // a character cut at the end of this piece
    break;
  }
  return true;
}

bool CharsetConversion::finish(const Out& out) {
  if (!ok() || !carry_.empty()) return false;
  char chunk[256];
  char* out_at = chunk;
  size_t out_left = sizeof chunk;
  // Without input, iconv writes the bytes that bring a stateful charset such as ISO-2022-JP back
  // to its initial state; for UTF-8 there are none.
  if (iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, &out_at, &out_left) ==
      static_cast<size_t>(-1)) {
    return false;
  }
  if (out_left < sizeof chunk) out(std::string_view(chunk, sizeof chunk - out_left));
  return true;
}

bool is_ascii(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool is_utf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The number of continuation bytes the first byte announces. C0 and C1 could only begin
    // overlong forms, and F5 and above lie beyond U+10FFFF, so they are refused like a stray
    // continuation byte.
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // The sequence must end inside the string, or the loop below would read past it: a lone C3
    // gives 0 + 1 >= 1 and fails.
    if (i + extra >= bytes.size() && extra != 0) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace qormailer
