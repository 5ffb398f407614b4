// The blank-padded string routines: searching, trimming, case-blind comparison with blank
// padding and its delegation to the host in multi-byte sessions, joining into padded and
// terminated fields, unquoting, decimal conversion both ways and buffer sizing per encoding.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/globals.h"
#include "test_host.h"
#include "util/util.h"

namespace {

using qor::test::ModuleHost;

// Measures up to the first NUL, so it suits only case texts without an embedded one; the join
// cases hold std::string pieces for that reason.
int32_t len(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

TEST(StringSearch, PositionsTrimsAndSets) {
  ModuleHost host;
  EXPECT_EQ(wzstlen("abc"), 3);
  EXPECT_EQ(wzstlen(""), 0);
  EXPECT_EQ(wzstlen(nullptr), 0);

  // Both searches share one signature and must give the same answers here: the zero-based index of
  // the first match, or -1 for a miss, a count of zero or less, or a null text.
  for (auto* pos : {&wzstpos, &wzbpos}) {
    EXPECT_EQ(pos("a=b=c", 5, '='), 1);
    EXPECT_EQ(pos("a=b=c", 1, '='), -1);  // only the first n bytes are searched
    EXPECT_EQ(pos("abc", 0, 'a'), -1);
    EXPECT_EQ(pos("abc", -3, 'a'), -1);
    EXPECT_EQ(pos(nullptr, 3, 'a'), -1);
    EXPECT_EQ(pos("ab\0c", 4, 'c'), 3);  // a NUL is an ordinary byte of a counted text
  }

  // The result is the length left once trailing blanks are dropped: "ab  " of 4 gives 2, and a
  // text of nothing but blanks gives 0. Leading and inner blanks still count, so " a b" stays 4.
  EXPECT_EQ(wzbstrp("ab  ", 4, ' '), 2);
  EXPECT_EQ(wzbstrp("     ", 5, ' '), 0);
  EXPECT_EQ(wzbstrp(" a b", 4, ' '), 4);
  EXPECT_EQ(wzbstrp("a\t ", 3, ' '), 2);  // a tab is not a blank
  EXPECT_EQ(wzbstrp("ab", 0, ' '), 0);

  // The answer is the index of the first byte outside the given set, or -1 when there is none: in
  // "12a" the 'a' at index 2 stops the scan. An empty text and an empty set both give -1 too.
  EXPECT_EQ(wzbver("  x", 3, " ", 1), 2);
  EXPECT_EQ(wzbver("0120", 4, "0123456789", 10), -1);
  EXPECT_EQ(wzbver("12a", 3, "0123456789", 10), 2);
  EXPECT_EQ(wzbver("abc", 0, "a", 1), -1);
  EXPECT_EQ(wzbver("abc", 3, "a", 0), -1);
}

TEST(CaseBlindCompare, WzbcupGivesMappedDifference) {
  ModuleHost host;
  EXPECT_EQ(wzbcup("Text/Plain", "TEXT/PLAIN", 10), 0);
  EXPECT_EQ(wzbcup("abc", "abd", 3), 'C' - 'D');  // the host folds to upper case
  EXPECT_EQ(wzbcup("b", "A", 1), 'B' - 'A');
  // This case pins the direction of the fold as well as the signedness: 233 - 65 is 168, while
  // folding to lower case would give 233 - 97 = 136 and signed bytes -23 - 65 = -88. The two cases
  // above come out as -1 and 1 under either fold.
  EXPECT_EQ(wzbcup("\xE9", "a", 1), 0xE9 - 'A');  // mapped bytes compare as unsigned values
  EXPECT_EQ(wzbcup("abc", "xyz", 0), 0);
  EXPECT_EQ(wzbcup("abc", "xyz", -1), 0);
}

TEST(CaseBlindCompare, WzsteqnNeedsEqualLengths) {
  ModuleHost host;
  struct Case {
    const char* a;
    int32_t la;
    const char* b;
    int32_t lb;
    int32_t expected;
  } cases[] = {
      {"Subject", 7, "SUBJECT", 7, 1}, {"abc", 3, "abd", 3, 0}, {"abc", 3, "abc ", 4, 0},
      {"", 0, "", 0, 1},               {"x", 0, "y", -2, 1},   {"[", 1, "{", 1, 0},
  };
  // The pair 0 and -2 compares equal, so a negative length counts as an empty text. '[' and '{'
  // differ by 0x20 just as 'A' and 'a' do, yet must stay unequal, which rules out folding by
  // masking that bit.
  for (const Case& c : cases) {
    EXPECT_EQ(wzsteqn(c.a, c.la, c.b, c.lb), c.expected) << c.a << " / " << c.b;
  }
}

// The sign tells which text sorts higher, and the magnitude is the one-based position of the first
// difference: "abc" and "abd" part at byte 3, hence -3. Padding takes part in this: "ab" against
// "ab  \t" compares a blank (32) with a tab (9) at position 5, hence 5, while '!' (33) sorts above
// the blank and gives -3.
TEST(CaseBlindCompare, WzstcmnPadsTheShorterTextWithBlanks) {
  ModuleHost host;
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"abc", "ABC  ", 0},  {"ABC  ", "abc", 0}, {"abc", "abd", -3}, {"abd", "abc", 3},
      {"ab", "ab!", -3},    {"ab!", "ab", 3},    {"ab", "ab  \t", 5}, {"ab  \t", "ab", -5},
      {"", "", 0},          {"", "   ", 0},      {"b", "a", 1},       {"Zebra", "apple", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wzstcmn(c.a, len(c.a), c.b, len(c.b), 0), c.expected)
        << "'" << c.a << "' / '" << c.b << "'";
  }
}

// A multi-byte session hands the comparisons to the host with the same arguments; different
// lengths make wzsteqn answer 0 before the host is asked.
struct Delegated {
  int calls = 0;
  // Starts at -1, as the lengths do, so a value the fake never stored cannot pass for the 9, 2 and
  // 3 the test sends.
  int32_t extra = -1;
  int32_t la = -1, lb = -1;
};
// Global because the fakes are installed as plain function pointers and have no other place to
// leave what they saw.
Delegated g_delegated;

// Returns 42, which the module's own comparison of "ab" with "abc" could not yield (it would be
// -3), so seeing it shows the host's answer is passed on unchanged.
int32_t fake_wzsxcmn(const char*, int32_t la, const char*, int32_t lb, int32_t extra) {
  ++g_delegated.calls;
  g_delegated.la = la;
  g_delegated.lb = lb;
  g_delegated.extra = extra;
  return 42;
}
// Returns 7 for the same purpose: the module's own equality test answers 0 or 1.
int32_t fake_wzsxeqn(const char*, int32_t la, const char*, int32_t lb) {
  ++g_delegated.calls;
  g_delegated.la = la;
  g_delegated.lb = lb;
  return 7;
}

TEST(CaseBlindCompare, MultiByteSessionDelegatesToTheHost) {
  qor::kit::HostConfig config;
  config.multibyte_language = true;
  ModuleHost host(config);
  host->set_service_fn(4, 65, &fake_wzsxcmn);
  host->set_service_fn(4, 66, &fake_wzsxeqn);
  // The record outlives a single run of the test, so it is cleared before the call counts below
  // are checked.
  g_delegated = {};

  EXPECT_EQ(wzstcmn("ab", 2, "abc", 3, 9), 42);
  EXPECT_EQ(g_delegated.calls, 1);
  EXPECT_EQ(g_delegated.la, 2);
  EXPECT_EQ(g_delegated.lb, 3);
  EXPECT_EQ(g_delegated.extra, 9);

  EXPECT_EQ(wzsteqn("ab", 2, "abc", 3), 0);
  EXPECT_EQ(g_delegated.calls, 1);
  EXPECT_EQ(wzsteqn("abc", 3, "ABC", 3), 7);
  EXPECT_EQ(g_delegated.calls, 2);
}

TEST(Join, PaddedAndTerminatedFields) {
  ModuleHost host;
  struct Case {
    // A positive size is a field padded with blanks; a negative one is a field of -size bytes that
    // gives up one byte to the NUL. So -4 holds three bytes of text, and -1 holds the NUL alone.
    int32_t size;
    // Placed between pieces, empty ones included ("a,,b"). Values outside a byte's range, here -1
    // and 300, mean no separator, but 0 is a real one: "a" and "b" become a, NUL, b.
    int32_t separator;
    std::vector<std::string> pieces;
    // Counts text and separators placed, without padding or the closing NUL: "ab.cd " in a field
    // of 6 gives 5.
    int32_t expected_result;
    std::string expected_bytes;  // the whole destination written (size or -size bytes)
  } cases[] = {
      {-4, -1, {"ab", "cd"}, 3, std::string("abc\0", 4)},
      {6, '.', {"ab", "cd"}, 5, "ab.cd "},
      {3, '.', {"ab", "cd"}, 3, "ab."},  // room for the first piece and the separator only
      {-4, '.', {"ab", "cd"}, 3, std::string("ab.\0", 4)},
      {8, '\\', {"CORE\\FILETYPES", "pdf"}, 8, "CORE\\FIL"},
      {5, -1, {}, 0, "     "},
      {-1, -1, {"abc"}, 0, std::string("\0", 1)},
      {0, '.', {"abc"}, 0, ""},
      {10, ',', {"a", "", "b"}, 4, "a,,b      "},
      {10, 300, {"a", "b"}, 2, "ab        "},  // not a byte: no separator
      {-8, 0, {"a", "b"}, 3, std::string("a\0b\0", 4)},
  };
  for (const Case& c : cases) {
    const int32_t field = c.size < 0 ? -c.size : c.size;
    // Four '#' bytes behind the field act as a guard; the last check of the loop finds any write
    // that runs over.
    std::string destination(field + 4, '#');
    const auto& p = c.pieces;
    int32_t placed = 0;
    // The pointer and length pairs are fixed where the call is written, so each number of pieces
    // needs its own call. A case with more than three pieces would pass only its first three.
    switch (p.size()) {
      case 0:
        placed = wzstcat(destination.data(), c.size, c.separator, 0);
        break;
      case 1:
        placed = wzstcat(destination.data(), c.size, c.separator, 1, p[0].data(),
                         static_cast<int32_t>(p[0].size()));
        break;
      case 2:
        placed = wzstcat(destination.data(), c.size, c.separator, 2, p[0].data(),
                         static_cast<int32_t>(p[0].size()), p[1].data(),
                         static_cast<int32_t>(p[1].size()));
        break;
      default:
        placed = wzstcat(destination.data(), c.size, c.separator, 3, p[0].data(),
                         static_cast<int32_t>(p[0].size()), p[1].data(),
                         static_cast<int32_t>(p[1].size()), p[2].data(),
                         static_cast<int32_t>(p[2].size()));
    }
    EXPECT_EQ(placed, c.expected_result) << "size " << c.size;
    EXPECT_EQ(destination.substr(0, c.expected_bytes.size()), c.expected_bytes) << "size " << c.size;
    // Nothing is written past the field.
    EXPECT_EQ(destination.substr(field), std::string(4, '#')) << "size " << c.size;
  }
}

TEST(Unquote, CollapsesDoubledQuotesInPlace) {
  ModuleHost host;
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"'it''s'", "it's"},   {"\"a\"", "a"},       {"''", ""},          {"'", ""},
      {"'a'b'", "a'b"},      {"''''", "'"},        {"'x''''y'", "x''y"}, {"\"say \"\"hi\"\"\"", "say \"hi\""},
  };
  for (const Case& c : cases) {
    // The length passed leaves out the '#'. Each result here is shorter than its text, so the NUL
    // lands inside the original bytes: the eight bytes 'x''''y' lose the outer quotes, the four
    // inner ones become two, and the result has length 4.
    std::string buffer = c.text + "#";
    int32_t n = wzstrpq(buffer.data(), static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(n, static_cast<int32_t>(c.expected.size())) << c.text;
    EXPECT_EQ(std::string(buffer.data(), n), c.expected) << c.text;
    EXPECT_EQ(buffer[n], '\0') << c.text;
  }
  char untouched = 'z';
  // A length of 0 leaves no byte for a NUL, so not even the terminator may be written.
  EXPECT_EQ(wzstrpq(&untouched, 0), 0);
  EXPECT_EQ(untouched, 'z');
}

TEST(DecimalField, RangeSignAndStopRules) {
  ModuleHost host;
  const char* digits = " -+0123456789";
  struct Case {
    const char* text;
    // Nonzero admits a sign and holds the value to the signed 32-bit range. Zero refuses signs and
    // allows up to 4294967295, which comes back as the same bit pattern in an int32_t, that is -1.
    int32_t signs;
    qor::Status status;
    int32_t value;
    // How far the scan got, on failure too. A refused sign is not counted ("  -5" gives 2), and an
    // overlong number followed by 'x' reports 10 with RC_NOTNUM, whereas the same digits alone
    // report 11 with RC_NUMRANGE.
    int32_t used;
  } cases[] = {
      {"123  ", 1, qor::RC_OK, 123, 3},
      {"  42", 0, qor::RC_OK, 42, 4},
      {"   ", 1, qor::RC_NOTNUM, 0, 3},
      {"", 1, qor::RC_NOTNUM, 0, 0},
      {"abc", 1, qor::RC_NOTNUM, 0, 0},
      {"  x1", 1, qor::RC_NOTNUM, 0, 2},
      {"12a4", 1, qor::RC_OK, 12, 2},
      {"2147483647", 1, qor::RC_OK, 2147483647, 10},
      {"2147483648", 1, qor::RC_NUMRANGE, 0, 10},
      {"-2147483648", 1, qor::RC_OK, static_cast<int32_t>(0x80000000u), 11},
      {"-2147483649", 1, qor::RC_NUMRANGE, 0, 11},
      {"- 17", 1, qor::RC_OK, -17, 4},
      {"+17", 1, qor::RC_OK, 17, 3},
      {"4294967295", 0, qor::RC_OK, static_cast<int32_t>(0xFFFFFFFFu), 10},
      {"4294967296", 0, qor::RC_NUMRANGE, 0, 10},
      {"99999999999x", 1, qor::RC_NOTNUM, 0, 10},
      {"99999999999x", 0, qor::RC_NOTNUM, 0, 10},
      {"99999999999", 0, qor::RC_NUMRANGE, 0, 11},
      {"+", 1, qor::RC_NUMSIGN, 0, 1},
      {"-  ", 1, qor::RC_NUMSIGN, 0, 3},
      {"-5", 0, qor::RC_NUMSIGN, 0, 0},
      {"  -5", 0, qor::RC_NUMSIGN, 0, 2},
      {"-x", 1, qor::RC_NUMSIGN, 0, 1},
      {"0000000000012", 1, qor::RC_OK, 12, 13},
  };
  for (const Case& c : cases) {
    // The -99 fill shows that both outputs are written in each case; the failing ones expect a
    // value of 0.
    int32_t used = -99, value = -99;
    qor::Status status = wzbbtol(c.text, len(c.text), c.signs, &used, &value, digits);
    EXPECT_EQ(status, c.status) << "'" << c.text << "' signs " << c.signs;
    EXPECT_EQ(value, c.value) << "'" << c.text << "' signs " << c.signs;
    EXPECT_EQ(used, c.used) << "'" << c.text << "' signs " << c.signs;
  }
}

TEST(DecimalText, WritesEveryValueWithoutTerminator) {
  ModuleHost host;
  struct Case {
    int32_t value;
    const char* expected;
  } cases[] = {
      {0, "0"},          {7, "7"},           {-1, "-1"},
      {1000, "1000"},    {2147483647, "2147483647"},
      {static_cast<int32_t>(0x80000000u), "-2147483648"},
  };
  // The longest text, "-2147483648", takes 11 of the 16 bytes, so out[n] stays inside the array.
  // That value has no positive int32_t counterpart, so a plain negation before the digits are
  // taken would overflow.
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    int32_t n = wzcichr(c.value, out);
    EXPECT_EQ(std::string(out, n), c.expected);
    EXPECT_EQ(out[n], '#');
  }
}

TEST(BufferSizing, PerEncodingDescriptor) {
  ModuleHost host;
  // Entries not filled in below stay zero; index 5 relies on that to stand for an encoding without
  // a byte count.
  qor::EncodingDescriptor table[30] = {};
  table[1] = {1, 1, 0};                                  // a single-byte encoding
  table[12] = {2, 4, 0};                                 // UTF-8
  table[20] = {qor::ENCODING_KIND_SHIFTED, 2, 3};        // shift sequences of 3 bytes
  qor::Gcb* gcb = host->gcb();
  const qor::EncodingDescriptor* saved = gcb->encodings;
  const int32_t saved_count = gcb->encoding_count;
  gcb->encodings = table;
  gcb->encoding_count = 30;

  EXPECT_EQ(wztxc2b(1000, 12), 4000);
  EXPECT_EQ(wztxc2b(80, 1), 80);
  // The larger half of the characters is counted as two-byte ones between two 3-byte shift
  // sequences, the rest as single bytes. With integer division 5 characters need 3 * 8 + 2 = 26
  // bytes, and 4 need 2 * 8 + 2 = 18.
  EXPECT_EQ(wztxc2b(5, 20), 3 * 8 + 2);  // ((5+1)/2) * (2*3+2) + 5/2
  EXPECT_EQ(wztxc2b(4, 20), 2 * 8 + 2);
  EXPECT_EQ(wztxc2b(0, 12), 0);
  // No descriptor: outside the table, or an entry without a byte count.
  EXPECT_EQ(wztxc2b(10, 30), 40);
  // The fallback is four bytes per character, 10 * 4 = 40. With a count of 30 the valid indexes
  // are 0 to 29, so 30 and -1 lie just outside on either side.
  EXPECT_EQ(wztxc2b(10, -1), 40);
  EXPECT_EQ(wztxc2b(10, 5), 40);
  EXPECT_EQ(wztxc2b(0x7FFFFFFF, 12), 0x7FFFFFFF);  // clamped, not wrapped

  // The table is a local declared after the host and so is destroyed first; the host must get its
  // own pointer and count back before that. The checks above are EXPECTs, not ASSERTs, so a
  // failure still reaches these lines.
  gcb->encodings = saved;
  gcb->encoding_count = saved_count;
}

}  // namespace
