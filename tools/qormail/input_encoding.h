// InputEncoding: every record of qormail's input reaches the module in the session encoding, or
// not at all. With --input-encoding NAME each record is converted from NAME with iconv (no
// replacement characters, no transliteration: a byte not valid in NAME or a character the
// session encoding cannot hold refuses the record). Without it a record must already be valid in
// the session encoding. A refused record is never sent in any altered form: the caller stops,
// naming its line number.
#pragma once

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

namespace qormail {

// Whether "a" and a line feed written in the encoding `name` are the bytes "a" and LF, as the
// reader that splits the input into lines at that byte needs (not so in UTF-16, UTF-32 or
// EBCDIC). True for a name iconv does not know, which InputEncoding refuses itself.
bool lines_end_in_lf(const std::string& name);

class InputEncoding {
 public:
  // `from`: the encoding the input is written in, none when it is the session's own; `session`:
  // the iconv name of the session encoding. Throws std::invalid_argument naming an encoding
  // iconv does not know.
  InputEncoding(std::optional<std::string> from, std::string session);
  ~InputEncoding();
  InputEncoding(const InputEncoding&) = delete;
  InputEncoding& operator=(const InputEncoding&) = delete;

  // The record in the session encoding (valid until the next call), or nothing when it cannot
  // be read in the input's encoding or written in the session's.
  std::optional<std::string_view> accept(std::string_view record);
  // Names the encoding a refused record was read in, for the message.
  const std::string& input_name() const { return input_name_; }

 private:
  bool convert(std::string_view record);

  bool utf8_check_only_;  // the input is the session's own and that is UTF-8
  bool converts_;         // the input is in another encoding than the session's
  std::string input_name_;
  iconv_t descriptor_ = reinterpret_cast<iconv_t>(-1);
  std::string converted_;
};

}  // namespace qormail
