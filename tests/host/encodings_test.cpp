// The host's encodings: names users know and their charsets, identifiers that lead back to the
// same encoding, descriptors, round trips through iconv, copies between identical encodings,
// capacities that are never passed, bytes that are not valid, and stateful encodings reset
// between conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor/host.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;

// Gives the encoding number, or the failing status in its place, so a test can compare either with
// one expectation.
int32_t number_of(const std::string& name) {
  int32_t encoding = -99;
  int32_t status = svc::wztxcei(0, name.data(), static_cast<int32_t>(name.size()), &encoding);
  return status == 0 ? encoding : status;
}

// Goes from number to four-byte identifier, from there to the charset name, and back to the
// number. The first argument of wztxcei tells the forms apart: 0 for a name, 1 for an identifier.
std::string charset_of(int32_t encoding) {
  char ident[4];
  int32_t size = 4;
  EXPECT_EQ(svc::wztxcnm(encoding, 1, ident, &size), 0);
  EXPECT_EQ(size, 4);
  const char* name = nullptr;
  int32_t name_len = -1;
  EXPECT_EQ(svc::wztxxref(1, ident, 4, 6, &name, &name_len), 0);
  int32_t back = -1;
  EXPECT_EQ(svc::wztxcei(1, ident, 4, &back), 0);
  // The charset name could not serve for this: 28, 29 and 62 all report us-ascii, yet each must
  // come back as itself.
  EXPECT_EQ(back, encoding) << "identifier leads back to another encoding";
  return std::string(name, static_cast<size_t>(name_len));
}

// Converts with wztxcod into a buffer guarded by sentinel bytes; checks nothing is written past
// the capacity.
std::string convert(const std::string& text, int32_t from, int32_t to, int32_t capacity,
                    int32_t* status = nullptr) {
  std::vector<char> out(static_cast<size_t>(capacity) + 16, '#');
  // Goes in as the capacity and comes back as the number of bytes written.
  int32_t room = capacity;
  int32_t rc =
      svc::wztxcod(text.data(), static_cast<int32_t>(text.size()), from, out.data(), &room, to, 0);
  if (status != nullptr) *status = rc;
  for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i) {
    EXPECT_EQ(out[i], '#') << "written past the capacity at " << i;
  }
  EXPECT_LE(room, capacity);
  return std::string(out.data(), static_cast<size_t>(room));
}

TEST(Encodings, NamesUsersKnowResolveWithTheirCharsets) {
  Host host;
  // The spellings show what a lookup ignores: letter case, blanks around the name, and the choice
  // between hyphen, underscore and nothing.
  struct Case {
    const char* name;
    int32_t number;
    const char* charset;
  } cases[] = {
      {"utf-8", 12, "utf-8"},
      {"UTF8", 12, "utf-8"},
      {" latin1 ", 1, "iso-8859-1"},
      {"ISO-8859-1", 1, "iso-8859-1"},
      {"iso_8859-15", 15, "iso-8859-15"},
      {"latin9", 15, "iso-8859-15"},
      {"windows-1252", 19, "windows-1252"},
      {"wlatin1", 19, "windows-1252"},
      {"cp1250", 17, "windows-1250"},
      {"us-ascii", 28, "us-ascii"},
      {"ascii", 28, "us-ascii"},
      {"iso646-us", 29, "us-ascii"},
      {"cp367", 62, "us-ascii"},
      {"Shift-JIS", 40, "shift_jis"},
      {"sjis", 40, "shift_jis"},
      {"euc-jp", 41, "euc-jp"},
      {"iso-2022-jp", 42, "iso-2022-jp"},
      {"GB2312", 43, "gb2312"},
      {"big5", 44, "big5"},
      {"EUC-KR", 45, "euc-kr"},
      {"gb18030", 47, "gb18030"},
      {"iso-2022-kr", 48, "iso-2022-kr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(number_of(c.name), c.number);
    EXPECT_EQ(charset_of(c.number), c.charset);
  }
  // The session encoding stands behind -1.
  char ident[16];
  int32_t size = 16;
  ASSERT_EQ(svc::wztxcnm(-1, 6, ident, &size), 0);
  EXPECT_EQ(std::string(ident, static_cast<size_t>(size)), "utf-8");
}

TEST(Encodings, UnknownNamesAndNumbersAreRefused) {
  Host host;
  EXPECT_EQ(number_of("klingon"), HOST_RC_UNKNOWN);
  // Looked at right after the first refusal, while the rejected name is the sole insert.
  ASSERT_EQ(host.inserts().size(), 1u);
  EXPECT_EQ(host.inserts()[0], "klingon");
  EXPECT_EQ(number_of(""), HOST_RC_UNKNOWN);
  // ISO 8859 has no part 12, so a name of the right shape must not be enough; the number has to
  // exist.
  EXPECT_EQ(number_of("iso-8859-12"), HOST_RC_UNKNOWN);
  char ident[4];
  int32_t size = 4;
  EXPECT_EQ(svc::wztxcnm(27, 1, ident, &size), HOST_RC_UNKNOWN);
  // The size is reset because it is both input and output. A known encoding with too little room
  // is a failure, not an unknown encoding.
  size = 3;  // too small for the identifier
  EXPECT_EQ(svc::wztxcnm(12, 1, ident, &size), HOST_RC_FAILED);
  int32_t bogus = 123456, encoding = 0;
  EXPECT_EQ(svc::wztxcei(1, &bogus, 4, &encoding), HOST_RC_UNKNOWN);

  int32_t first = 0, target = 0;
  EXPECT_LT(svc::wzsxce2(999, &first, &target), 0);
  // A refused number still sets the target, to -1, so the 0 it held before cannot be taken for a
  // result.
  EXPECT_EQ(target, -1);
  EXPECT_EQ(svc::wzsxce2(1, &first, &target), 0);
  EXPECT_EQ(target, 1);
  EXPECT_EQ(svc::wzsxce2(42, &first, &target), 0);
  EXPECT_EQ(target, 42);
  // Not given (0) and the session (-1) are the session encoding's target.
  EXPECT_EQ(svc::wzsxce2(0, &first, &target), 0);
  EXPECT_EQ(target, 12);
  EXPECT_EQ(svc::wzsxcei(1, 15), 15);
}

TEST(Encodings, ADoubleByteSetGivesTheSessionALanguageDescriptor) {
  HostConfig japanese;
  japanese.double_byte_code = 1;
  Host host(japanese);
  // Fatal when null, since the next lines read through the pointer. A single-byte session has no
  // descriptor at all, so users of the field must test it first.
  ASSERT_NE(host.gcb()->language, nullptr);
  EXPECT_EQ(host.gcb()->language->double_byte_code, 1);
  EXPECT_EQ(host.gcb()->language->default_encoding, 12);
  Host single_byte;
  EXPECT_EQ(single_byte.gcb()->language, nullptr);
}

TEST(Encodings, DescriptorsSizeTheWorstCase) {
  Host host;
  const Gcb* gcb = host.gcb();
  ASSERT_NE(gcb->encodings, nullptr);
  // The table is indexed by encoding number, so it needs more than 62 entries before entry 62 may
  // be read.
  ASSERT_GT(gcb->encoding_count, 62);
  EXPECT_EQ(gcb->encodings[1].bytes_per_char, 1);
  EXPECT_EQ(gcb->encodings[12].bytes_per_char, 4);
  EXPECT_EQ(gcb->encodings[28].bytes_per_char, 1);
  EXPECT_EQ(gcb->encodings[62].bytes_per_char, 1);
  EXPECT_EQ(gcb->encodings[42].kind, ENCODING_KIND_SHIFTED);
  // The escape sequences that switch sets, such as ESC $ B and ESC ( B, are three bytes long; a
  // buffer estimate has to add them to the character bytes.
  EXPECT_EQ(gcb->encodings[42].shift_length, 3);
  // EUC-JP needs three bytes for characters of its supplementary set: the prefix 0x8F and two
  // more.
  EXPECT_EQ(gcb->encodings[41].bytes_per_char, 3);
}

TEST(Encodings, RoundTripsThroughIconv) {
  Host host;  // session encoding UTF-8
  // Only a prefix of the converted text is compared; the way back checks the whole. Literals are
  // split after an escape where the next letter, such as e, would otherwise be read as another hex
  // digit.
  struct Case {
    const char* name;
    std::string text;
    std::string expected_start;  // first bytes in the target, when known
  } cases[] = {
      {"latin1",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xFC\xDF"},
      {"iso-8859-15",
       "\xE2\x82\xAC"
       "uro",
       "\xA4"},
      {"windows-1252", "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC", "\x93q\x94 \x80"},
      {"iso-8859-5", "\xD0\x9F\xD1\x80\xD0\xB8", "\xBF\xE0\xD8"},
      {"shift-jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\x93\xFA\x96{"},
      {"euc-jp", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xC6\xFC\xCB\xDC"},
      {"iso-2022-jp", "a\xE6\x97\xA5\xE6\x9C\xAC", "a\x1B$B"},
      {"gb2312", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0"},
      {"big5", "\xE4\xB8\xAD\xE6\x96\x87", "\xA4\xA4"},
      {"euc-kr", "\xED\x95\x9C\xEA\xB5\xAD", "\xC7\xD1"},
      {"us-ascii", "plain text", "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t encoding = number_of(c.name);
    // A failed lookup would come back as a status, so the number must be positive before it is
    // used as an encoding.
    ASSERT_GT(encoding, 0);
    int32_t first = 0, target = 0;
    ASSERT_EQ(svc::wzsxce2(encoding, &first, &target), 0);
    char out[256];
    // The way out uses wzsxcvt, with -1 for the session encoding and the byte count as result. The
    // way back goes through wztxcod, so the two services are checked against each other.
    int32_t n = svc::wzsxcvt(c.text.data(), static_cast<int32_t>(c.text.size()), out, sizeof out,
                             -1, target, 0);
    std::string converted(out, static_cast<size_t>(n));
    EXPECT_EQ(converted.substr(0, c.expected_start.size()), c.expected_start);
    int32_t status = -1;
    EXPECT_EQ(convert(converted, encoding, 12, 256, &status), c.text);
    EXPECT_EQ(status, 0);
  }
  // A stateful encoding ends in its initial state.
  char out[64];
  int32_t n = svc::wzsxcvt("\xE6\x97\xA5", 3, out, sizeof out, -1, 42, 0);
  // Guards the read of the last three bytes. The full result is 8 bytes: ESC $ B, two for the
  // character, and ESC ( B.
  ASSERT_GE(n, 3);
  EXPECT_EQ(std::string(out + n - 3, 3), "\x1B(B");
}

TEST(Encodings, IdenticalEncodingsAreACopy) {
  Host host;
  // Not valid UTF-8: a copy delivers it unchanged, a conversion would not.
  const std::string bytes =
      "a\xFF\xFE"
      "b\xC3";
  EXPECT_EQ(convert(bytes, 12, 12, 64), bytes);
  // -1 has to be resolved to 12 before the two encodings are compared, or this call would convert
  // and replace the bad bytes.
  EXPECT_EQ(convert(bytes, -1, 12, 64), bytes);
  char out[16];
  EXPECT_EQ(svc::wzsxcvt(bytes.data(), 5, out, sizeof out, -1, 12, 0), 5);
  EXPECT_EQ(std::string(out, 5), bytes);
  HostConfig latin1;
  latin1.session_encoding = 1;
  Host latin1_host(latin1);
  // The services take no host argument. The bytes survive only if -1 now stands for the second
  // host's latin1, since a lone E9 is not valid UTF-8.
  EXPECT_EQ(svc::wzsxcvt("\xE9t\xE9", 3, out, sizeof out, -1, 1, 0), 3);
  EXPECT_EQ(std::string(out, 3), "\xE9t\xE9");
}

TEST(Encodings, OutputNeverPassesTheCapacity) {
  HostConfig latin1;
  latin1.session_encoding = 1;
  Host host(latin1);
  // Each text is too long for its capacity. In the first, three characters need 6 bytes and 5 are
  // free, so two go out as 4. In the last, one character with both escapes takes 8 of the 9 bytes,
  // and a second would need 10.
  struct Case {
    std::string text;
    int32_t from, to, capacity;
    std::string expected;
  } cases[] = {
      {"\xE9\xE9\xE9", 1, 12, 5, "\xC3\xA9\xC3\xA9"},  // whole characters only
      {"\xC3\xA9\xC3\xA9", 12, 1, 1, "\xE9"},
      {"\xC3\xA9\xC3\xA9", 12, 12, 3, "\xC3\xA9"},  // a copy is cut between characters
      {"abc", 12, 12, 0, ""},
      // A stateful target keeps room to return to its initial state.
      {"\xE6\x97\xA5\xE6\x9C\xAC", 12, 42, 9, "\x1B$BF|\x1B(B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Emptied for each case, so the size check below counts the entry of this conversion alone.
    host.clear_log();
    int32_t status = 0;
    EXPECT_EQ(convert(c.text, c.from, c.to, c.capacity, &status), c.expected);
    // A cut result is reported as a failure although the part that fits is delivered, so callers
    // must not take this status to mean no output.
    EXPECT_EQ(status, HOST_RC_FAILED);
    ASSERT_EQ(host.log().size(), 1u);
    EXPECT_EQ(host.log()[0].number, 132);
  }
  // wzsxcvt delivers what fits and returns its count.
  char out[8];
  std::memset(out, '#', sizeof out);
  // The third character would fill the fifth and sixth byte, so the count is 4 with room for 5.
  // Index 5 is the first byte past the capacity and must keep its filler.
  EXPECT_EQ(svc::wzsxcvt("\xE9\xE9\xE9", 3, out, 5, -1, 12, 0), 4);
  EXPECT_EQ(out[5], '#');
}

TEST(Encodings, InvalidBytesAreReplacedAndTheRestKept) {
  Host host;
  // The substitute depends on the target: a question mark in latin1 and Shift-JIS, EF BF BD
  // (U+FFFD) in UTF-8. A valid character the target lacks gives one mark, not one per byte: the
  // euro sign's three bytes become a single one. In the last case 81 is not replaced; it passes as
  // the control character U+0081.
  struct Case {
    std::string text;
    int32_t from, to;
    std::string expected;
  } cases[] = {
      {"a\xFF"
       "b",
       12, 1, "a?b"},  // not UTF-8
      {"a\xE2\x82\xAC"
       "b",
       12, 1, "a?b"},          // no euro sign in latin1
      {"a\xC3", 12, 1, "a?"},  // cut off at the end
      {"\xFF\xE6\x97\xA5", 12, 40, "?\x93\xFA"},
      {"x\x81\xFFy", 40, 12, "x\xEF\xBF\xBD\xEF\xBF\xBDy"},  // not Shift-JIS
      {"\xDE\x81", 9, 12, "\xC5\x9E\xC2\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    int32_t status = -1;
    EXPECT_EQ(convert(c.text, c.from, c.to, 64, &status), c.expected);
    // Replacing bytes still counts as success, unlike running out of room.
    EXPECT_EQ(status, 0);
  }
}

TEST(Encodings, StatefulDecoderIsResetBetweenConversions) {
  Host host;
  // Left in the double-byte set: the shift back to ASCII never comes.
  convert("\x1B$BF|", 42, 12, 64);
  // If the double-byte state were kept from the call before, A and B would be read together as one
  // Japanese character.
  EXPECT_EQ(convert("AB", 42, 12, 64), "AB");
}

}  // namespace
