// Encodings of the host: the table of host encoding numbers with their names, MIME charset names,
// identifiers and descriptors, and the services that look them up and convert text between them
// over glibc's iconv.
//
// Numbering. A single-byte encoding has a host number from 1 to 25 that is also its conversion
// target: 1 to 16 are ISO-8859-1 to ISO-8859-16 except 12, which is UTF-8 (the protocol
// encoding; there is no ISO-8859-12), and 17 to 25 are windows-1250 to windows-1258. 28 is
// US-ASCII; 29 (ISO646-US) and 62 (CP367) are the other two names of the 7-bit ASCII set, kept
// as encodings of their own so that text declared in them keeps its name, and like 28 they need
// no charset in header lines. The multi-byte encodings have numbers from 40 on. The conversion
// target of every encoding is its own number, so a target outside 1 to 25 names a multi-byte
// (or ASCII) encoding directly.
//
// Identifiers. Form 0 is the encoding's name, form 6 its MIME charset name, and form 1 a 4-byte
// identifier (a 32-bit integer in the machine's byte order): the IANA MIB number of the charset,
// or for 29 and 62, which share US-ASCII's, 3000 plus the host number.
//
// Conversion. Between identical encodings a conversion is a copy. Otherwise an iconv descriptor
// is opened once per pair for the life of the host and reset before each conversion. The output
// never passes the capacity given: what fits is delivered (whole characters only), a host log
// entry reports the cut, and wztxcod answers HOST_RC_FAILED. Bytes that are not valid in the
// source encoding, and characters that the target cannot represent, are replaced (U+FFFD in
// UTF-8, "?" elsewhere) and the conversion goes on, so no text after a bad byte is lost.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "internal.h"
#include "qor/host.h"
#include "services.h"

namespace qor::kit {

namespace {

constexpr int32_t KIND_SINGLE = 1;
constexpr int32_t KIND_MULTI = 2;
constexpr int32_t KIND_SHIFTED = ENCODING_KIND_SHIFTED;

struct EncodingRow {
  int32_t number;
  const char* iconv_name;
  const char* charset;  // MIME charset name (form 6)
  int32_t identifier;   // form 1
  int32_t kind;
  int32_t bytes_per_char;
  int32_t shift_length;
  const char* aliases;  // further names users know, blank-separated
};

// clang-format off
constexpr EncodingRow kEncodings[] = {
    {1,  "ISO-8859-1",  "iso-8859-1",  4,    KIND_SINGLE, 1, 0, "latin1 l1 iso8859-1 iso_8859-1 cp819 ibm819"},
    {2,  "ISO-8859-2",  "iso-8859-2",  5,    KIND_SINGLE, 1, 0, "latin2 l2"},
    {3,  "ISO-8859-3",  "iso-8859-3",  6,    KIND_SINGLE, 1, 0, "latin3 l3"},
    {4,  "ISO-8859-4",  "iso-8859-4",  7,    KIND_SINGLE, 1, 0, "latin4 l4"},
    {5,  "ISO-8859-5",  "iso-8859-5",  8,    KIND_SINGLE, 1, 0, "cyrillic"},
    {6,  "ISO-8859-6",  "iso-8859-6",  9,    KIND_SINGLE, 1, 0, "arabic"},
    {7,  "ISO-8859-7",  "iso-8859-7",  10,   KIND_SINGLE, 1, 0, "greek"},
    {8,  "ISO-8859-8",  "iso-8859-8",  11,   KIND_SINGLE, 1, 0, "hebrew"},
    {9,  "ISO-8859-9",  "iso-8859-9",  12,   KIND_SINGLE, 1, 0, "latin5 l5 turkish"},
    {10, "ISO-8859-10", "iso-8859-10", 13,   KIND_SINGLE, 1, 0, "latin6 l6"},
    {11, "ISO-8859-11", "iso-8859-11", 2259, KIND_SINGLE, 1, 0, "thai tis-620"},
    {12, "UTF-8",       "utf-8",       106,  KIND_MULTI,  4, 0, "utf8"},
    {13, "ISO-8859-13", "iso-8859-13", 109,  KIND_SINGLE, 1, 0, "latin7 l7 baltic"},
    {14, "ISO-8859-14", "iso-8859-14", 110,  KIND_SINGLE, 1, 0, "latin8 l8"},
    {15, "ISO-8859-15", "iso-8859-15", 111,  KIND_SINGLE, 1, 0, "latin9 l9 latin0"},
    {16, "ISO-8859-16", "iso-8859-16", 112,  KIND_SINGLE, 1, 0, "latin10 l10"},
    {17, "WINDOWS-1250", "windows-1250", 2250, KIND_SINGLE, 1, 0, "cp1250 wlatin2"},
    {18, "WINDOWS-1251", "windows-1251", 2251, KIND_SINGLE, 1, 0, "cp1251 wcyrillic"},
    {19, "WINDOWS-1252", "windows-1252", 2252, KIND_SINGLE, 1, 0, "cp1252 wlatin1"},
    {20, "WINDOWS-1253", "windows-1253", 2253, KIND_SINGLE, 1, 0, "cp1253 wgreek"},
    {21, "WINDOWS-1254", "windows-1254", 2254, KIND_SINGLE, 1, 0, "cp1254 wturkish"},
    {22, "WINDOWS-1255", "windows-1255", 2255, KIND_SINGLE, 1, 0, "cp1255 whebrew"},
    {23, "WINDOWS-1256", "windows-1256", 2256, KIND_SINGLE, 1, 0, "cp1256 warabic"},
    {24, "WINDOWS-1257", "windows-1257", 2257, KIND_SINGLE, 1, 0, "cp1257 wbaltic"},
    {25, "WINDOWS-1258", "windows-1258", 2258, KIND_SINGLE, 1, 0, "cp1258 wvietnamese"},
    {28, "US-ASCII",    "us-ascii",    3,    KIND_SINGLE, 1, 0, "ascii ansi_x3.4-1968"},
    {29, "ISO646-US",   "us-ascii",    3029, KIND_SINGLE, 1, 0, "iso646 iso-ir-6"},
    {40, "SHIFT_JIS",   "shift_jis",   17,   KIND_MULTI,  2, 0, "sjis ms_kanji"},
    {41, "EUC-JP",      "euc-jp",      18,   KIND_MULTI,  3, 0, "eucjp ujis"},
    {42, "ISO-2022-JP", "iso-2022-jp", 39,   KIND_SHIFTED, 2, 3, "jis"},
    {43, "EUC-CN",      "gb2312",      2025, KIND_MULTI,  2, 0, "euccn"},
    {44, "BIG5",        "big5",        2026, KIND_MULTI,  2, 0, "big-5 cp950"},
    {45, "EUC-KR",      "euc-kr",      38,   KIND_MULTI,  2, 0, "euckr ks_c_5601-1987"},
    {46, "GBK",         "gbk",         113,  KIND_MULTI,  2, 0, "cp936"},
    {47, "GB18030",     "gb18030",     114,  KIND_MULTI,  4, 0, ""},
    {48, "ISO-2022-KR", "iso-2022-kr", 37,   KIND_SHIFTED, 2, 4, "iso-2022-ks"},
    {49, "ISO-2022-CN", "iso-2022-cn", 104,  KIND_SHIFTED, 2, 4, ""},
    {50, "ISO-2022-CN-EXT", "iso-2022-cn-ext", 105, KIND_SHIFTED, 2, 4, ""},
    {62, "CP367",       "us-ascii",    3062, KIND_SINGLE, 1, 0, "ibm367"},
};
// clang-format on

constexpr int32_t kDescriptorCount = 63;  // host numbers 0 .. 62

const EncodingRow* row_of(int32_t number) {
  for (const EncodingRow& row : kEncodings) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

const EncodingRow* row_of_identifier(int32_t identifier) {
  for (const EncodingRow& row : kEncodings) {
    if (row.identifier == identifier) return &row;
  }
  return nullptr;
}

// Names compare without regard to case and to the punctuation people vary ("UTF-8", "utf8",
// "iso_8859-1", "ISO8859-1").
std::string name_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.' || c == ' ' || c == ':') continue;
    key += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  }
  return key;
}

const EncodingRow* row_of_name(std::string_view name) {
  // Surrounding blanks are not part of the name.
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const std::string key = name_key(name);
  if (key.empty()) return nullptr;
  for (const EncodingRow& row : kEncodings) {
    if (name_key(row.iconv_name) == key) return &row;
  }
  for (const EncodingRow& row : kEncodings) {
    std::string_view aliases(row.aliases);
    while (!aliases.empty()) {
      size_t blank = aliases.find(' ');
      std::string_view alias = aliases.substr(0, blank);
      if (name_key(alias) == key) return &row;
      aliases = blank == std::string_view::npos ? std::string_view() : aliases.substr(blank + 1);
    }
  }
  for (const EncodingRow& row : kEncodings) {
    if (name_key(row.charset) == key) return &row;
  }
  return nullptr;
}

bool is_utf8(const EncodingRow* row) { return row->number == 12; }

// Length of the UTF-8 sequence at `p` (1 when it is not a valid one, so that it is replaced
// byte by byte).
size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  unsigned char lead = p[0];
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 0 || length > left) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The iconv descriptors of one host, one per (from, to) pair, opened on first use.
struct IconvCache {
  std::map<std::pair<int32_t, int32_t>, iconv_t> descriptors;

  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (auto& entry : descriptors) {
      if (entry.second != reinterpret_cast<iconv_t>(-1)) iconv_close(entry.second);
    }
  }

  // The descriptor for the pair, reset to its initial state; (iconv_t)-1 when iconv has none.
  // A to of 0 asks for the source's characters as UCS-4 (used to measure one character).
  iconv_t get(const EncodingRow* from, const EncodingRow* to) {
    auto key = std::make_pair(from->number, to == nullptr ? 0 : to->number);
    auto found = descriptors.find(key);
    iconv_t cd;
    if (found == descriptors.end()) {
      cd = iconv_open(to == nullptr ? "UCS-4" : to->iconv_name, from->iconv_name);
      descriptors.emplace(key, cd);
    } else {
      cd = found->second;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }
};

IconvCache& iconv_cache() { return Host::current()->state<IconvCache>(); }

// Bytes of the one character of `from` at `p`: what the source decoder consumes for a single
// character, or 1 when the bytes are not a character of that encoding.
size_t character_length(const EncodingRow* from, const char* p, size_t left) {
  if (from->kind == KIND_SINGLE) return 1;
  if (is_utf8(from)) return utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), left);
  iconv_t cd = iconv_cache().get(from, nullptr);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 1;
  char* in = const_cast<char*>(p);
  size_t in_left = left;
  char ucs[4];
  char* out = ucs;
  size_t out_left = sizeof ucs;
  iconv(cd, &in, &in_left, &out, &out_left);
  size_t consumed = left - in_left;
  return consumed == 0 ? 1 : consumed;
}

struct Conversion {
  size_t written = 0;
  bool cut = false;     // the output did not fit
  bool failed = false;  // no conversion between the two encodings
};

// Copy between identical encodings: cut at a character boundary when it does not fit.
Conversion copy_text(const EncodingRow* row, const char* src, size_t n, char* dst, size_t cap) {
  Conversion result;
  size_t count = n;
  if (count > cap) {
    count = cap;
    result.cut = true;
    if (is_utf8(row)) {
      while (count > 0 && (static_cast<unsigned char>(src[count]) & 0xC0) == 0x80) --count;
    }
  }
  if (count > 0) std::memmove(dst, src, count);
  result.written = count;
  return result;
}

Conversion convert_text(const EncodingRow* from, const EncodingRow* to, const char* src, size_t n,
                        char* dst, size_t cap) {
  if (from == to) return copy_text(from, src, n, dst, cap);
  Conversion result;
  iconv_t cd = iconv_cache().get(from, to);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    result.failed = true;
    return result;
  }
  // Room for the sequence that returns a shifted encoding to its initial state.
  const size_t reserve = to->kind == KIND_SHIFTED ? static_cast<size_t>(to->shift_length) : 0;
  const char* replacement = is_utf8(to) ? "\xEF\xBF\xBD" : "?";
  const size_t replacement_len = std::strlen(replacement);
  char* in = const_cast<char*>(src);
  size_t in_left = n;
  char* out = dst;
  size_t out_left = cap > reserve ? cap - reserve : 0;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      result.cut = true;
      break;
    }
    // EILSEQ (a byte sequence not valid in the source, or a character the target lacks) or
    // EINVAL (a sequence cut off at the end): replace one character and go on.
    size_t skip = errno == EINVAL ? in_left : character_length(from, in, in_left);
    if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1) ||
        out_left < replacement_len) {
      result.cut = true;
      break;
    }
    std::memcpy(out, replacement, replacement_len);
    out += replacement_len;
    out_left -= replacement_len;
    in += skip;
    in_left -= skip;
  }
  out_left += reserve;
  iconv(cd, nullptr, nullptr, &out, &out_left);
  result.written = static_cast<size_t>(out - dst);
  return result;
}

const EncodingRow* session_row() {
  const EncodingRow* row = row_of(Host::current()->gcb()->session_encoding);
  return row != nullptr ? row : row_of(12);
}

// A host number, or -1 (and 0) for the session encoding.
const EncodingRow* resolve(int32_t number) {
  if (number == -1 || number == 0) return session_row();
  return row_of(number);
}

void report_unknown(int32_t number) {
  Host::current()->set_inserts({"encoding " + std::to_string(number)});
}

void report_cut(size_t written) { Host::current()->write_log(1, 132, {std::to_string(written)}); }

// Copies `text` into a caller's area of *length bytes; HOST_RC_FAILED when it does not fit.
Status give_text(const void* text, size_t n, void* area, int32_t* length) {
  if (area == nullptr || length == nullptr) return HOST_RC_FAILED;
  if (*length < 0 || static_cast<size_t>(*length) < n) return HOST_RC_FAILED;
  std::memcpy(area, text, n);
  *length = static_cast<int32_t>(n);
  return 0;
}

// The row named by an identifier of form 0 or 6 (a name) or 1 (the 4-byte identifier).
const EncodingRow* row_of_ident(int32_t kind, const void* ident, int32_t ident_len) {
  if (ident == nullptr || ident_len < 0) return nullptr;
  if (kind == 1) {
    if (ident_len != 4) return nullptr;
    int32_t identifier;
    std::memcpy(&identifier, ident, 4);
    return row_of_identifier(identifier);
  }
  if (kind == 0 || kind == 6) {
    return row_of_name(
        std::string_view(static_cast<const char*>(ident), static_cast<size_t>(ident_len)));
  }
  return nullptr;
}

struct DescriptorTable {
  EncodingDescriptor entries[kDescriptorCount] = {};
};

}  // namespace

void install_encoding_descriptors(Host& host) {
  DescriptorTable& table = host.state<DescriptorTable>();
  for (const EncodingRow& row : kEncodings) {
    table.entries[row.number] = {row.kind, row.bytes_per_char, row.shift_length};
  }
  host.gcb()->encodings = table.entries;
  host.gcb()->encoding_count = kDescriptorCount;
}

bool convert_to_session(int32_t from, const char* src, size_t n, std::string& out) {
  const EncodingRow* source = resolve(from);
  const EncodingRow* target = session_row();
  if (source == nullptr) return false;
  if (source == target) {
    out.assign(src, n);
    return true;
  }
  size_t cap = n * static_cast<size_t>(target->bytes_per_char) + 16;
  if (target->kind == KIND_SHIFTED) cap = n * (2 * target->shift_length + 3) + 16;
  out.resize(cap);
  Conversion result = convert_text(source, target, src, n, out.data(), cap);
  if (result.failed) return false;
  out.resize(result.written);
  return !result.cut;
}

bool encoding_known(int32_t number) { return resolve(number) != nullptr; }

namespace svc {

int32_t wztxcei(int32_t kind, const void* ident, int32_t ident_len, int32_t* encoding) {
  if (encoding == nullptr) return HOST_RC_FAILED;
  const EncodingRow* row = row_of_ident(kind, ident, ident_len);
  if (row == nullptr) {
    if (kind != 1 && ident != nullptr && ident_len > 0) {
      Host::current()->set_inserts(
          {std::string(static_cast<const char*>(ident), static_cast<size_t>(ident_len))});
    }
    return HOST_RC_UNKNOWN;
  }
  *encoding = row->number;
  return 0;
}

int32_t wztxcnm(int32_t encoding, int32_t kind, void* ident, int32_t* ident_len) {
  const EncodingRow* row = resolve(encoding);
  if (row == nullptr) {
    report_unknown(encoding);
    return HOST_RC_UNKNOWN;
  }
  switch (kind) {
    case 0:
      return give_text(row->iconv_name, std::strlen(row->iconv_name), ident, ident_len);
    case 1:
      return give_text(&row->identifier, 4, ident, ident_len);
    case 6:
      return give_text(row->charset, std::strlen(row->charset), ident, ident_len);
    default:
      return HOST_RC_FAILED;
  }
}

int32_t wztxxref(int32_t kind, const void* ident, int32_t ident_len, int32_t to_kind,
                 const char** name, int32_t* name_len) {
  if (name == nullptr || name_len == nullptr) return HOST_RC_FAILED;
  const EncodingRow* row = row_of_ident(kind, ident, ident_len);
  if (row == nullptr) return HOST_RC_UNKNOWN;
  switch (to_kind) {
    case 0:
      *name = row->iconv_name;
      break;
    case 1:
      *name = reinterpret_cast<const char*>(&row->identifier);
      *name_len = 4;
      return 0;
    case 6:
      *name = row->charset;
      break;
    default:
      return HOST_RC_FAILED;
  }
  *name_len = static_cast<int32_t>(std::strlen(*name));
  return 0;
}

int32_t wztxcod(const char* src, int32_t n, int32_t from, char* dst, int32_t* capacity, int32_t to,
                int32_t) {
  if (capacity == nullptr || *capacity < 0 || n < 0 || (n > 0 && src == nullptr) ||
      (*capacity > 0 && dst == nullptr)) {
    return HOST_RC_FAILED;
  }
  const EncodingRow* source = resolve(from);
  const EncodingRow* target = resolve(to);
  if (source == nullptr || target == nullptr) {
    *capacity = 0;
    return HOST_RC_UNKNOWN;
  }
  Conversion result = convert_text(source, target, src, static_cast<size_t>(n), dst,
                                   static_cast<size_t>(*capacity));
  *capacity = static_cast<int32_t>(result.written);
  if (result.failed) return HOST_RC_UNAVAILABLE;
  if (result.cut) {
    report_cut(result.written);
    return HOST_RC_FAILED;
  }
  return 0;
}

int32_t wzsxcvt(const char* src, int32_t n, char* dst, int32_t capacity, int32_t from,
                int32_t target, int32_t) {
  if (n <= 0 || capacity <= 0 || src == nullptr || dst == nullptr) return 0;
  const EncodingRow* source = resolve(from);
  const EncodingRow* out = target == -1 ? session_row() : row_of(target);
  if (source == nullptr || out == nullptr) {
    Host::current()->write_log(1, 253, {"no conversion to target " + std::to_string(target)});
    return 0;
  }
  Conversion result =
      convert_text(source, out, src, static_cast<size_t>(n), dst, static_cast<size_t>(capacity));
  if (result.failed) {
    Host::current()->write_log(1, 253, {"no conversion to target " + std::to_string(target)});
  }
  if (result.cut) report_cut(result.written);
  return static_cast<int32_t>(result.written);
}

int32_t wzsxcei(int32_t, int32_t id) {
  // Every small id is the host number of the same name, whatever the double-byte set of the
  // session; an id the table lacks is handed back unchanged, so the next lookup names it.
  return id;
}

int32_t wzsxce2(int32_t encoding, int32_t* first, int32_t* target) {
  const EncodingRow* row = resolve(encoding);
  bool usable = row != nullptr;
  if (usable && row != session_row()) {
    usable = iconv_cache().get(session_row(), row) != reinterpret_cast<iconv_t>(-1) &&
             iconv_cache().get(row, session_row()) != reinterpret_cast<iconv_t>(-1);
  }
  if (first != nullptr) *first = usable ? row->kind : 0;
  if (target != nullptr) *target = usable ? row->number : -1;
  // Callers take a negative answer as "not usable" and go on, so no message inserts are left.
  if (!usable) return HOST_RC_UNKNOWN;
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
