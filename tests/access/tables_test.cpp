// The option and directive tables and the bag operations: row order, keyword abbreviation, the
// merge order of command bag, file bag, host bag and physical name, clearing and releasing bags
// without leaks, and the record-length rule.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "access/tables.h"
#include "frame/globals.h"
#include "test_host.h"
#include "util/util.h"

namespace {

using qor::EmailBag;
using qor::EmailFile;
using qor::FileRefEntry;
using qor::MessageBuffer;

// The copy includes the terminator. Whoever stores the result in a bag hands it over, and it is
// released with that bag's contents.
char* heap_text(const char* text) {
  size_t n = std::strlen(text);
  auto* block = static_cast<char*>(qor::heap_alloc(static_cast<uint32_t>(n + 1)));
  std::memcpy(block, text, n + 1);
  return block;
}

// Pool counterpart of heap_text, for texts in a file bag that yyeclr_fbag will release. Texts and
// their bag should come from the same allocator.
char* pool_text(const char* text) {
  size_t n = std::strlen(text);
  auto* block = static_cast<char*>(qor::pool_alloc(static_cast<uint32_t>(n + 1)));
  std::memcpy(block, text, n + 1);
  return block;
}

// The tests fill in a few fields and let the merge and release functions read the rest, so they
// rely on both allocators returning zeroed memory.
EmailBag* heap_bag() { return static_cast<EmailBag*>(qor::heap_alloc(sizeof(EmailBag))); }
EmailBag* pool_bag() { return static_cast<EmailBag*>(qor::pool_alloc(sizeof(EmailBag))); }

// Only the link is set. Nested calls build a list from the tail: the innermost call, given null,
// makes the last element.
qor::Attachment* heap_attachment(qor::Attachment* next) {
  auto* a = static_cast<qor::Attachment*>(qor::heap_alloc(sizeof(qor::Attachment)));
  a->next = next;
  return a;
}

std::string text_of(const char* p) { return p == nullptr ? "(null)" : p; }

// Row order is part of the behaviour, because an abbreviation resolves to the first row it fits.
// Moving a row can change what a short keyword means.
TEST(KeywordTables, RowsInTheirOrder) {
  const char* options[] = {"SUBJECT",  "RECFM", "LRECL",   "FLAGS",   "EMAILSYS",     "EMAILID",
                           "EMAILPW",  "ENCODING", "OUTENCODING", "ATTACH", "CC",       "TO",
                           "FROM",     "REPLYTO", "SENDER", "TYPE",    "CT", "CONTENT_TYPE",
                           "CONTENT-TYPE", "EXT", "EXTENSION", "NAME"};
  int i = 0;
  for (const char* keyword : options) EXPECT_STREQ(qor::hostbag_varlist[i++].keyword, keyword);
  // The loop leaves i just past the last expected row, where a null keyword must end the table; an
  // added row fails here.
  EXPECT_EQ(qor::hostbag_varlist[i].keyword, nullptr);
  const char* directives[] = {"!EM_NEWMSG",  "!EM_SEND",   "!EM_ABORT",       "!EM_SUBJECT",
                              "!EM_ATTACH",  "!EM_CC",     "!EM_TO",          "!EM_FROM",
                              "!EM_REPLYTO", "!EM_SENDER", "!EM_CONTENTTYPE", "!EM_CT",
                              "!EM_TYPE",    "!EM_EXT",    "!EM_EXTENSION",   "!EM_NAME"};
  i = 0;
  for (const char* keyword : directives) EXPECT_STREQ(qor::putstmt_cmdlist[i++].keyword, keyword);
  EXPECT_EQ(qor::putstmt_cmdlist[i].keyword, nullptr);
  EXPECT_NE(qor::hostbag_varlist[9].handler, nullptr);   // ATTACH
  EXPECT_NE(qor::putstmt_cmdlist[4].handler, nullptr);   // !EM_ATTACH
}

// A text matches a row when it is a prefix of the keyword, ignoring case. T fits both TO and TYPE
// and gets TO, the earlier row. The empty text fits everything and gets SUBJECT, the first row.
// TOX is longer than TO and matches nothing.
TEST(KeywordTables, LookupByAbbreviationFirstRowWins) {
  qor::test::ModuleHost host;
  struct Case {
    const char* text;
    const char* option;     // expected row of hostbag_varlist, null for none
  } cases[] = {
      {"to", "TO"},           {"T", "TO"},           {"SUB", "SUBJECT"},
      {"Sub", "SUBJECT"},     {"EMAIL", "EMAILSYS"}, {"CONTENT", "CONTENT_TYPE"},
      {"CONTENT-T", "CONTENT-TYPE"}, {"c", "CC"},    {"EXT", "EXT"},
      {"e", "EMAILSYS"},      {"", "SUBJECT"},       {"TOX", nullptr},
      {"SUBJECTS", nullptr},  {"NOSUCH", nullptr},
  };
  for (const Case& c : cases) {
    const qor::KeywordRow* row = qor::yyechkbag(c.text, static_cast<int32_t>(std::strlen(c.text)));
    if (c.option == nullptr) {
      EXPECT_EQ(row, nullptr) << c.text;
    } else {
      ASSERT_NE(row, nullptr) << c.text;
      EXPECT_STREQ(row->keyword, c.option) << c.text;
    }
  }
  // The same rule on the directive table: !EM_S fits SEND, SUBJECT and SENDER and takes SEND
  // because it comes first, while !EM_CO is already long enough to pass over !EM_CC.
  struct DirectiveCase {
    const char* text;
    const char* directive;
  } directive_cases[] = {
      {"!EM_S", "!EM_SEND"}, {"!em_", "!EM_NEWMSG"}, {"!EM_T", "!EM_TO"},
      {"!Em_Subj", "!EM_SUBJECT"}, {"!EM_C", "!EM_CC"}, {"!EM_CO", "!EM_CONTENTTYPE"},
      {"!EM_E", "!EM_EXT"}, {"!EM_FOO", nullptr}, {"!EM_TOO", nullptr},
  };
  for (const DirectiveCase& c : directive_cases) {
    const qor::KeywordRow* row = qor::yyechkcmd(c.text, static_cast<int32_t>(std::strlen(c.text)));
    if (c.directive == nullptr) {
      EXPECT_EQ(row, nullptr) << c.text;
    } else {
      ASSERT_NE(row, nullptr) << c.text;
      EXPECT_STREQ(row->keyword, c.directive) << c.text;
    }
  }
}

// One reference with a host bag, one open file with a file bag and a command bag.
struct MergeFixture {
  qor::test::ModuleHost host;
  FileRefEntry ref{};
  EmailFile file{};
  MessageBuffer buffer{};
  char physical[16] = "\"last@resort\"";
  int64_t baseline = host->live_blocks();  // the descriptor and vector of the module

  // The merge functions receive just the file, so the reference and the buffer must be reachable
  // from it. These pointers lead into the fixture itself, so it must not be copied. The bags stay
  // null until a test adds them.
  MergeFixture() {
    ref.text = physical;
    // The 11 characters of last@resort plus its two quotes, without the terminator.
    ref.text_len = 13;
    file.ref = &ref;
    file.buffer = &buffer;
  }
};

TEST(BagMerge, CommandBagThenFileBagThenHostBagThenPhysicalName) {
  MergeFixture f;
  // The file bag is taken from the pool and the other two from the heap, matching the functions
  // that release them at the end of the test.
  f.ref.host_bag = heap_bag();
  f.file.file_bag = pool_bag();
  f.file.cmd_bag = heap_bag();
  // The fields overlap in steps: TO is in all three bags, SUBJECT in two and EMAILSYS in the host
  // bag alone, so each level of the order decides one field.
  f.ref.host_bag->fields.to = heap_text("host-to");
  f.ref.host_bag->fields.subject = heap_text("host-subject");
  f.ref.host_bag->fields.emailsys = heap_text("SMTP");
  f.file.file_bag->fields.to = pool_text("file-to");
  f.file.file_bag->fields.subject = pool_text("file-subject");
  f.file.cmd_bag->fields.to = heap_text("cmd-to");
  qor::Attachment* host_list = heap_attachment(nullptr);
  qor::Attachment* cmd_list = heap_attachment(heap_attachment(nullptr));
  f.ref.host_bag->attachments = host_list;
  f.file.cmd_bag->attachments = cmd_list;
  // Encoding and flags are set on the open file and in none of the bags, so the values expected in
  // the buffer come from the file.
  f.file.encoding = 28;
  f.file.flags = 1;

  qor::yyeset_activebag(&f.file);
  EXPECT_EQ(text_of(f.buffer.fields.to), "cmd-to");
  EXPECT_EQ(text_of(f.buffer.fields.subject), "file-subject");
  EXPECT_EQ(text_of(f.buffer.fields.emailsys), "SMTP");
  EXPECT_EQ(f.buffer.attachments, cmd_list);  // the first list wins whole
  EXPECT_EQ(f.buffer.encoding, 28);
  EXPECT_EQ(f.buffer.flags, 1);

  // Clearing the command bag hands TO back to the file bag; with no bag TO at all, the
  // physical name is the recipient of last resort.
  int64_t before_clear = f.host->live_blocks();
  qor::yyeclr_cmdbag(&f.file);
  EXPECT_EQ(f.host->live_blocks(), before_clear - 3);  // one text, two attachments
  EmailBag zero{};
  // Clearing releases what the command bag holds but keeps the bag itself allocated and zeroed,
  // ready for the next message.
  EXPECT_EQ(std::memcmp(f.file.cmd_bag, &zero, sizeof zero), 0);
  qor::yyeclr_cmdbag(&f.file);  // twice leaves it zero
  EXPECT_EQ(std::memcmp(f.file.cmd_bag, &zero, sizeof zero), 0);
  // The buffer shares the bags' pointers: it still held cmd_list, which the clear above released.
  // It has to be emptied before the bags are merged again.
  qor::yyeclr_activebag(&f.file);
  EXPECT_EQ(f.buffer.fields.to, nullptr);
  EXPECT_EQ(f.buffer.attachments, nullptr);
  qor::yyeset_activebag(&f.file);
  EXPECT_EQ(text_of(f.buffer.fields.to), "file-to");
  // With the command list gone and none in the file bag, the merge falls through to the host bag's
  // list.
  EXPECT_EQ(f.buffer.attachments, host_list);

  qor::yyeclr_fbag(&f.file);
  EXPECT_EQ(f.file.file_bag, nullptr);
  // The contents are already released, so freeing the block alone is enough here.
  qor::heap_free(f.file.cmd_bag);
  f.file.cmd_bag = nullptr;
  qor::yyerelease_hostbag(f.ref.host_bag);
  // The caller resets this pointer itself; otherwise the merge below would read a released bag.
  f.ref.host_bag = nullptr;
  qor::yyeclr_activebag(&f.file);
  qor::yyeset_activebag(&f.file);
  // No bag is left to supply TO, so the reference's physical name is used, quotes included.
  EXPECT_EQ(text_of(f.buffer.fields.to), "\"last@resort\"");
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
  EXPECT_EQ(f.host->misreleases(), 0);
}

// The fixture starts with null bags, so this covers a file that has neither a command bag nor a
// file bag, and a null argument to the other two functions.
TEST(BagMerge, ClearingWithoutBagsDoesNothing) {
  MergeFixture f;
  qor::yyeclr_cmdbag(&f.file);
  qor::yyeclr_fbag(&f.file);
  qor::yyerelease_hostbag(nullptr);
  qor::yyeclr_attachments(nullptr);
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(BagMerge, KeptFileBagIsNotReleased) {
  MergeFixture f;
  f.file.file_bag = heap_bag();
  // With keep set, yyeclr_fbag leaves the bag, its texts and the file's pointer alone.
  // yyerelease_hostbag does not heed the flag, which is how the test gets the blocks back.
  f.file.file_bag->keep = 1;
  f.file.file_bag->fields.to = heap_text("kept");
  qor::yyeclr_fbag(&f.file);
  ASSERT_NE(f.file.file_bag, nullptr);
  EXPECT_EQ(text_of(f.file.file_bag->fields.to), "kept");
  qor::yyerelease_hostbag(f.file.file_bag);
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(BagRelease, SharedTypeFieldAndEveryTextReleasedOnce) {
  qor::test::ModuleHost host;
  int64_t baseline = host->live_blocks();
  EmailBag* bag = heap_bag();
  // Each field id must have a slot of its own. If two shared one, the second text would overwrite
  // the first, which nothing could then release, and the block count would end above the baseline.
  for (int32_t id = 0; id < qor::FIELD_TEXT_COUNT; ++id) {
    qor::message_field(bag->fields, id) = heap_text("value");
  }
  bag->attachments = heap_attachment(heap_attachment(heap_attachment(nullptr)));
  qor::yyerelease_hostbag(bag);
  EXPECT_EQ(host->live_blocks(), baseline);
  EXPECT_EQ(host->misreleases(), 0);
}

TEST(RecordLength, FirstPositiveThenFirstNegativeThenDefault) {
  struct Case {
    // Positive values are tried first across all three sources, so -100, 0, 132 gives 132. Only
    // without one does the first negative count, by its size: -100, -50, 0 gives 100. If all are
    // zero the result is 256, and anything above 1098304 is cut to that.
    int32_t open, file_bag, host_bag, expected;
  } cases[] = {
      {0, 0, 0, 256},          {0, 80, 132, 80},         {-100, 0, 132, 132},
      {-100, -50, 0, 100},     {2000000, 0, 0, 1098304}, {0, 0, -2000000, 1098304},
      {INT32_MIN, 0, 0, 1098304}, {1098304, 0, 0, 1098304}, {1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    // INT32_MIN is in the table because its positive counterpart does not fit in 32 bits; a plain
    // negation would overflow, yet the result must be the upper limit.
    EXPECT_EQ(qor::yyeset_lrecl(c.open, c.file_bag, c.host_bag), c.expected)
        << c.open << " " << c.file_bag << " " << c.host_bag;
  }
}

TEST(AttachmentText, NamesTheFieldAndItsCapacity) {
  qor::Attachment a{};
  int32_t* length = nullptr;
  int32_t capacity = 0;
  EXPECT_EQ(qor::attachment_text(&a, qor::ATTACH_NAME, &length, &capacity), a.name);
  // The length comes back as a pointer into the attachment, so a caller that fills the text can
  // update its length in place.
  EXPECT_EQ(length, &a.name_len);
  EXPECT_EQ(capacity, 1024);
  EXPECT_EQ(qor::attachment_text(&a, qor::ATTACH_CONTENT_TYPE, &length, &capacity),
            a.content_type);
  EXPECT_EQ(capacity, 256);
  // ATTACH_NONE has no text behind it, so callers must check for null before using the result.
  EXPECT_EQ(qor::attachment_text(&a, qor::ATTACH_NONE, &length, &capacity), nullptr);
}

}  // namespace
