// ATTACH values: single files and lists with per-file options (by abbreviation, in any case),
// the derived name, extension and mail name, the encodings, appending to an earlier list, every
// grammar error and limit (each leaving the bag without attachments and nothing allocated), and
// allocation failures.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "access/tables.h"
#include "frame/services.h"
#include "frame/status.h"
#include "mail/vxemail.h"
#include "test_host.h"

namespace {

using qor::test::ModuleHost;

// The host's status for an encoding name it does not know.
qor::Status unknown_encoding_status() {
  int32_t id = 0;
  // The length 7 covers the name without its terminator. Tests compare against whatever status
  // comes back here, so they don't depend on the number the host picks.
  return qor::host::wztxcei(0, "klingon", 7, &id);
}

using AttachHost = ModuleHost;

// A bag that gives back its attachment list.
struct Bag {
  // A Bag must not be copied: pointer would still lead to the original's bag, and both destructors
  // would release the same list.
  qor::EmailBag bag{};
  qor::EmailBag* pointer = &bag;
  // In the tests the Bag is declared after the host, so it is destroyed first and the attachments
  // are released while their host still exists.
  ~Bag() { qor::yyeclr_attachments(bag.attachments); }
  // The parser gets no length, only a writable buffer ending in a zero byte. That buffer is gone
  // once this returns, so list() works only because the attachments hold nothing that points into
  // it.
  qor::Status parse(const std::string& value) {
    std::vector<char> text(value.begin(), value.end());
    text.push_back(0);
    qor::Status rc = qor::vx_parse_attach(text.data(), &pointer);
    EXPECT_EQ(std::string(text.data()), value) << "the value text must stay as written";
    return rc;
  }
  // One line per attachment: file|name|ext|mail_name|content_type|encoding=id|outencoding=id
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (const qor::Attachment* a = bag.attachments; a != nullptr; a = a->next) {
      // mail_name is read below as a zero-terminated string, the other fields by their lengths, so
      // its terminator and its stored length have to agree.
      EXPECT_EQ(std::strlen(a->mail_name), static_cast<size_t>(a->mail_name_len));
      std::string line = std::string(a->file, a->file_len) + "|" + std::string(a->name, a->name_len) +
                         "|" + std::string(a->ext, a->ext_len) + "|" + a->mail_name + "|" +
                         std::string(a->content_type, a->content_type_len);
      // An encoding that was not given adds nothing, so a plain file's line ends with the bar
      // before its empty content type, as in "a.txt|a|txt|a.txt|".
      if (a->encoding_len > 0) {
        line += "|" + std::string(a->encoding, a->encoding_len) + "=" + std::to_string(a->encoding_id);
      }
      // The "out:" mark keeps an output encoding apart from an input one when only one of them is
      // set.
      if (a->outencoding_len > 0) {
        line += "|out:" + std::string(a->outencoding, a->outencoding_len) + "=" +
                std::to_string(a->outencoding_id);
      }
      out.push_back(line);
    }
    return out;
  }
};

// value is the text to parse, list the lines Bag::list() must give for it, in order.
struct GoodCase {
  std::string value;
  std::vector<std::string> list;
};

TEST(AttachValue, SingleFilesAndListsWithOptions) {
  const std::string value61(61, 'v');
  const std::string name1021(1021, 'n');  // with ".y" the whole mail name of 1023
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // 5 + 250 = 255 bytes, the longest content type accepted; the error table has one of 256.
  const std::string type255 = "text/" + std::string(250, 't');
  const std::string stem1017(1017, 'p');
  // 3 + 1017 + 4 = 1024 bytes, the longest path accepted. The directory is left out of the mail
  // name, which is then 1021 bytes and stays within its limit of 1023.
  const std::string path1024 = "dd/" + stem1017 + ".pdf";
  // The last dot splits name from extension, so "my file.tar.gz" gives "my file.tar" and "gz"; a
  // file without one gets "txt". Options override these parts before the mail name is joined, and
  // EXT='' drops the dot too. When an option is repeated, the later value wins, as CO='t/2' does
  // over TY='t/1'.
  const std::vector<GoodCase> cases = {
      {"report.pdf", {"report.pdf|report|pdf|report.pdf|"}},
      {"  'notes'  ", {"notes|notes|txt|notes.txt|"}},
      {"\"dir/my file.tar.gz\" anything after", {"dir/my file.tar.gz|my file.tar|gz|my file.tar.gz|"}},
      {"dir/with blanks.csv", {"dir/with blanks.csv|with blanks|csv|with blanks.csv|"}},
      {"('data.csv' NAME='summary' EXT='')", {"data.csv|summary||summary|"}},
      {"('a.txt' TYPE='text/plain' \"b.bin\")",
       {"a.txt|a|txt|a.txt|text/plain", "b.bin|b|bin|b.bin|"}},
      {"('x.dat' N='n1' EX='e1' TY='t/1' CO='t/2' O='latin1')",
       {"x.dat|n1|e1|n1.e1|t/2|out:latin1=1"}},
      {"(  \"x.dat\"   name =  'nm'  extension= \"e\"  content-type ='a/b' )", {"x.dat|nm|e|nm.e|a/b"}},
      {"('x.dat' ENCODING=\"utf-8\" OUTENCODING='latin1')",
       {"x.dat|x|dat|x.dat||utf-8=12|out:latin1=1"}},
      {"('x.dat' ENCODING=\"'latin1'\")", {"x.dat|x|dat|x.dat||latin1=1"}},
      {"('x' NAME='say \"hi\"' NAME='twice')", {"x|twice|txt|twice.txt|"}},
      {"('x.y' !EM_NAME='z' !EM_EXT='q' !EM_TYPE='c/d')", {"x.y|z|q|z.q|c/d"}},
      {"('x.y' NAME='" + value61 + "')", {"x.y|" + value61 + "|y|" + value61 + ".y|"}},
      // Values are held up to what their fields store: a long display name, a real content type.
      {"('x.y' NAME='" + name1021 + "')", {"x.y|" + name1021 + "|y|" + name1021 + ".y|"}},
      {"('r.docx' TYPE='" + docx + "')", {"r.docx|r|docx|r.docx|" + docx}},
      {"('x' TYPE='" + type255 + "' ENCODING='utf-8')",
       {"x|x|txt|x.txt|" + type255 + "|utf-8=12"}},
      {"'" + path1024 + "'", {path1024 + "|" + stem1017 + "|pdf|" + stem1017 + ".pdf|"}},
      {"()", {}},
      {"(    )", {}},
      {"", {}},
      {"    ", {}},
  };
  for (const GoodCase& c : cases) {
    // A new host and bag for each case, because a list would otherwise be appended to the
    // attachments of the case before.
    AttachHost host;
    Bag bag;
    EXPECT_EQ(bag.parse(c.value), 0) << c.value.substr(0, 80);
    EXPECT_EQ(bag.list(), c.list) << c.value.substr(0, 80);
  }
}

TEST(AttachValue, EveryErrorEmptiesTheBag) {
  const std::string path1025(1025, 'p');
  // Only a marker for the table: the loop swaps it for the status the host really returns. It has
  // to differ from RC_BADVALUE, or those rows would be checked against the wrong status.
  const qor::Status UNKNOWN_NAME = 1;  // the host's own status for an unknown encoding name
  struct BadCase {
    std::string value;
    qor::Status status;
  };
  // Some rows fail only after an earlier item was read, such as 'b.txt' with ENCODING='klingon',
  // so the attachment already made for 'a.txt' must be released as well.
  const std::vector<BadCase> cases = {
      {"('a.txt' b.txt)", qor::RC_BADVALUE},          // unquoted path inside a list
      {"(b.txt)", qor::RC_BADVALUE},
      {"('a.txt'", qor::RC_BADVALUE},                  // no closing parenthesis
      {"(", qor::RC_BADVALUE},
      {"('a.txt' NAME=summary)", qor::RC_BADVALUE},   // unquoted option value
      {"('a.txt' NAME=)", qor::RC_BADVALUE},          // a name with no value at the end
      {"('a.txt' NAME)", qor::RC_BADVALUE},
      {"('a.txt' NAME='x)", qor::RC_BADVALUE},        // no closing quote of the value
      {"('a.txt' NAME='x\")", qor::RC_BADVALUE},
      {"('a.txt', 'b.txt')", qor::RC_BADVALUE},       // a stray word between items
      {"('a.txt' ='x')", qor::RC_BADVALUE},           // no option name
      {"('a.txt' E='x')", qor::RC_BADVALUE},          // E is EMAILSYS first
      {"('a.txt' T='x')", qor::RC_BADVALUE},          // T is TO first
      {"('a.txt' SUBJECT='x')", qor::RC_BADVALUE},
      {"('a.txt' !EM_CT='x')", qor::RC_BADVALUE},
      {"('a.txt' !EM_N='x')", qor::RC_BADVALUE},      // !EM_NEWMSG first
      {"('a.txt' BOGUS='x')", qor::RC_BADVALUE},
      {"('a.txt' " + std::string(200, 'N') + "='x')", qor::RC_BADVALUE},
      {"('a.txt' NAME='" + std::string(1024, 'v') + "')", qor::RC_BADVALUE},  // past its field
      {"('a.txt' NAME='" + std::string(1022, 'v') + "')", qor::RC_BADVALUE},  // mail name 1026
      {"('a.txt' TYPE='" + std::string(256, 't') + "')", qor::RC_BADVALUE},
      {"('a.txt' ENCODING='" + std::string(256, 'e') + "')", qor::RC_BADVALUE},
      {"('')", qor::RC_BADVALUE},                      // empty paths
      {"''", qor::RC_BADVALUE},
      {"'abc", qor::RC_BADVALUE},                      // missing closing quote
      {"('abc)", qor::RC_BADVALUE},
      {"('dir/')", qor::RC_BADVALUE},                  // no file name and no NAME
      {"'" + path1025 + "'", qor::RC_BADVALUE},        // longer than a path may be
      {path1025, qor::RC_BADVALUE},
      {"('" + path1025 + "')", qor::RC_BADVALUE},
      {"'" + std::string(1024, 'p') + "'", qor::RC_BADVALUE},  // mail name would pass 1023
      {"('a.txt' 'b.txt' ENCODING='klingon')", UNKNOWN_NAME},
      {"('a.txt' OUTENCODING='klingon')", UNKNOWN_NAME},
  };
  for (const BadCase& c : cases) {
    AttachHost host;
    Bag bag;
    // Counted before the two earlier attachments exist, so a return to this number proves that
    // they went too, not just those of the failing value.
    const int64_t before = host->live_blocks();
    ASSERT_EQ(bag.parse("('earlier.txt' 'second.txt')"), 0);
    qor::Status rc = bag.parse(c.value);
    if (c.status == UNKNOWN_NAME) {
      EXPECT_EQ(rc, unknown_encoding_status()) << c.value.substr(0, 80);
      // Without this, a host that accepted the name would return 0 on both sides and the
      // comparison above would still pass.
      EXPECT_NE(rc, 0);
    } else {
      EXPECT_EQ(rc, c.status) << c.value.substr(0, 80);
    }
    EXPECT_EQ(bag.bag.attachments, nullptr) << c.value.substr(0, 80);
    EXPECT_EQ(host->live_blocks(), before) << c.value.substr(0, 80);
  }
}

TEST(AttachValue, ListsAppendAndASingleFileReplaces) {
  AttachHost host;
  const int64_t before = host->live_blocks();
  {
    Bag bag;
    ASSERT_EQ(bag.parse("('a.txt')"), 0);
    ASSERT_EQ(bag.parse("('b.csv' 'c')"), 0);
    EXPECT_EQ(bag.list(), (std::vector<std::string>{"a.txt|a|txt|a.txt|", "b.csv|b|csv|b.csv|",
                                                    "c|c|txt|c.txt|"}));
    ASSERT_EQ(bag.parse("()"), 0);
    // An empty list succeeds and adds nothing, so the three attachments stay; it does not clear
    // the bag.
    EXPECT_EQ(bag.list().size(), 3u);
    ASSERT_EQ(bag.parse("d.pdf"), 0);
    EXPECT_EQ(bag.list(), (std::vector<std::string>{"d.pdf|d|pdf|d.pdf|"}));
    // One block per attachment: the three replaced ones are released and only d.pdf's remains.
    EXPECT_EQ(host->live_blocks(), before + 1);
  }
  EXPECT_EQ(host->live_blocks(), before);
  EXPECT_EQ(host->misreleases(), 0);
}

TEST(AttachValue, NoMemoryAtEachAllocationLeavesNothing) {
  // The value names three files and each takes one allocation, so the failure falls on the first,
  // second and third in turn. With failing at 3, two new attachments already exist and must be
  // given back.
  for (uint64_t failing = 1; failing <= 3; ++failing) {
    AttachHost host;
    Bag bag;
    ASSERT_EQ(bag.parse("'earlier.txt'"), 0);
    const int64_t before = host->live_blocks();
    // allocations is the running count, so adding failing picks an allocation made by the next
    // parse and not one already done for the earlier file.
    host->clock().fail_at = host->clock().allocations + failing;
    qor::Status rc = bag.parse("('a.txt' NAME='x' 'b.txt' 'c.txt')");
    EXPECT_EQ(rc, qor::RC_NOMEM) << failing;
    EXPECT_EQ(bag.bag.attachments, nullptr) << failing;
    // The count before included earlier.txt, which the failed parse drops as well, hence one block
    // fewer.
    EXPECT_EQ(host->live_blocks(), before - 1) << failing;
  }
  AttachHost host;
  Bag bag;
  // A single path outside parentheses is parsed without a list, so its one allocation is failed
  // separately.
  host->clock().fail_at = host->clock().allocations + 1;
  EXPECT_EQ(bag.parse("single.txt"), qor::RC_NOMEM);
  EXPECT_EQ(bag.bag.attachments, nullptr);
}

TEST(AttachValue, SaveValueStoresBetweenTheQuotes) {
  AttachHost host;
  qor::Attachment attachment{};
  char name[] = "ty";
  // The value length includes both quotes: 9 bytes of text/html plus 2 make 11, and only the 9 are
  // stored. The lower-case "ty" is enough to select the type.
  EXPECT_EQ(qor::vx_save_value(&attachment, name, 2, "'text/html'", 11), 0);
  EXPECT_EQ(std::string(attachment.content_type, attachment.content_type_len), "text/html");
  char ext[] = "EXT";
  EXPECT_EQ(qor::vx_save_value(&attachment, ext, 3, "\"\"", 2), 0);
  EXPECT_EQ(attachment.ext_len, 0);
  // The refusals in turn: an empty option name, a value without quotes, and a value whose closing
  // quote differs from its opening one.
  EXPECT_EQ(qor::vx_save_value(&attachment, ext, 0, "'x'", 3), qor::RC_BADVALUE);
  EXPECT_EQ(qor::vx_save_value(&attachment, ext, 3, "x", 1), qor::RC_BADVALUE);
  EXPECT_EQ(qor::vx_save_value(&attachment, ext, 3, "'x\"", 3), qor::RC_BADVALUE);
  char to[] = "TO";
  // The value is well formed, but TO is not an option that a single attachment can take.
  EXPECT_EQ(qor::vx_save_value(&attachment, to, 2, "'x'", 3), qor::RC_BADVALUE);
}

}  // namespace
