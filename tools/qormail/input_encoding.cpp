// InputEncoding over iconv; see input_encoding.h. A record read in the session encoding itself
// is only checked: UTF-8 by its own rules (an ASCII run eight bytes at a step), any other
// encoding by converting it to UTF-8 and keeping the record as it was.
#include "input_encoding.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <cctype>

namespace qormail {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  auto key = [](std::string_view name) {
    std::string k;
    for (char c : name) {
      if (c != '-' && c != '_') k += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return k;
  };
  return key(a) == key(b);
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  // Runs of ASCII go 32 bytes a step (four words tested together), then 8.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 32) {
    uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHigh) != 0) break;
    p += 32;
  }
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & kHigh) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3
                    : lead >= 0xC2 && lead < 0xE0                           ? 2
                                                                            : 0;
    if (length == 0 || static_cast<size_t>(end - p) < length) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F) ||
        (lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F)) {
      return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

InputEncoding::InputEncoding(std::optional<std::string> from, std::string session)
    : utf8_check_only_(!from && same_name(session, "UTF-8")),
      converts_(from.has_value()),
      input_name_(from ? *from : session) {
  if (utf8_check_only_) return;
  // Reading in the session encoding is checked by converting to UTF-8; reading in another is
  // converting to the session encoding.
  const std::string target = from ? session : std::string("UTF-8");
  descriptor_ = ::iconv_open(target.c_str(), input_name_.c_str());
  if (descriptor_ == reinterpret_cast<iconv_t>(-1)) {
    throw std::invalid_argument("the encoding " + input_name_ + " is not known (see iconv -l)");
  }
}

bool lines_end_in_lf(const std::string& name) {
  iconv_t to_input = ::iconv_open(name.c_str(), "UTF-8");
  if (to_input == reinterpret_cast<iconv_t>(-1)) return true;  // refused by the caller's open
  char sample[] = "a\n";
  char out[32];
  char* in = sample;
  size_t in_left = 2;
  char* at = out;
  size_t out_left = sizeof out;
  size_t rc = ::iconv(to_input, &in, &in_left, &at, &out_left);
  if (rc != static_cast<size_t>(-1)) ::iconv(to_input, nullptr, nullptr, &at, &out_left);
  ::iconv_close(to_input);
  return rc != static_cast<size_t>(-1) && at - out == 2 && out[0] == 'a' && out[1] == '\n';
}

InputEncoding::~InputEncoding() {
  if (descriptor_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(descriptor_);
}

bool InputEncoding::convert(std::string_view record) {
  ::iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);  // each record starts afresh
  converted_.resize(record.size() * 4 + 16);
  char* in = const_cast<char*>(record.data());
  size_t in_left = record.size();
  size_t used = 0;
  // One step of iconv into the rest of the buffer, growing it while the output does not fit.
  // The input runs out first; then a step without input ends a shifted encoding's state. A
  // conversion iconv calls irreversible would change the text, so it refuses the record too.
  auto step = [&](bool flush) {
    for (;;) {
      char* out = converted_.data() + used;
      size_t out_left = converted_.size() - used;
      size_t rc = flush ? ::iconv(descriptor_, nullptr, nullptr, &out, &out_left)
                        : ::iconv(descriptor_, &in, &in_left, &out, &out_left);
      used = converted_.size() - out_left;
      if (rc != static_cast<size_t>(-1)) return rc == 0;
      if (errno != E2BIG) return false;  // EILSEQ, or EINVAL for a character cut at the end
      converted_.resize(converted_.size() * 2);
    }
  };
  if (!step(false) || in_left != 0 || !step(true)) return false;
  converted_.resize(used);
  return true;
}

std::optional<std::string_view> InputEncoding::accept(std::string_view record) {
  if (utf8_check_only_) {
    if (!is_utf8(record)) return std::nullopt;
    return record;
  }
  if (!convert(record)) return std::nullopt;
  if (!converts_) return record;  // checked only: the record is the session's already
  return std::string_view(converted_);
}

}  // namespace qormail
