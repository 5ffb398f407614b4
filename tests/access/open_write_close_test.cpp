// Open, write, close and the in-line directives, through the host kit's reference API: the open
// block's resolution of record length, encoding, record format and flags; directive records
// recognised or written as body lines; the message each send hands to the transport (a
// recording transport installed after open); and every allocation of assign, parse, open,
// write, directive and close failing in turn with nothing left behind.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "mail/vxemail.h"
#include "qor/reference_api.h"
#include "test_host.h"

namespace {

using qor::kit::EmailReference;
using qor::test::ModuleHost;
using qor::test::Name8;

// What one send handed to the transport.
struct Sent {
  // A field without a value is stored as "(null)", so that a test can tell it from an empty text.
  std::string to, cc, subject, from, attach;
  std::vector<std::string> lines;
  int attachments = 0;
};

// Global because the transport is a plain function pointer and has nowhere else to put its
// results. MailFixture empties it, so that tests do not see each other's messages.
std::vector<Sent> g_sent;
// What the recording transport returns. A test sets it to make sends fail, and the next
// MailFixture puts it back to 0.
qor::Status g_transport_status = 0;

// Building a std::string from a null pointer is undefined, so null is mapped to a visible text
// first.
std::string text_or_null(const char* text) { return text == nullptr ? "(null)" : text; }

// Copies everything by value, since the buffer belongs to the file and changes or goes away with
// later directives and the close.
qor::Status recording_transport(qor::EmailFile* file, int32_t request) {
  EXPECT_EQ(request, qor::REQUEST_DELIVER);
  const qor::MessageBuffer* buffer = file->buffer;
  Sent sent;
  sent.to = text_or_null(buffer->fields.to);
  sent.cc = text_or_null(buffer->fields.cc);
  sent.subject = text_or_null(buffer->fields.subject);
  sent.from = text_or_null(buffer->fields.from);
  sent.attach = text_or_null(buffer->fields.attach);
  // Body lines are counted texts, so the length is passed on rather than relying on a terminator.
  for (const qor::BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    sent.lines.emplace_back(line->text, static_cast<size_t>(line->length));
  }
  for (const qor::Attachment* a = buffer->attachments; a != nullptr; a = a->next) {
    ++sent.attachments;
  }
  // Recorded before the status is returned, so a send that is made to fail still counts as an
  // attempt.
  g_sent.push_back(sent);
  return g_transport_status;
}

struct MailFixture {
  ModuleHost host;
  // Taken once the host exists and before any assignment, so it is the count a test must return to
  // when its reference is gone.
  int64_t baseline = host->live_blocks();
  MailFixture() {
    g_sent.clear();
    g_transport_status = 0;
  }
  // Opens the reference and puts the recording transport in place of the one chosen at open.
  void open(EmailReference& mail, const std::string& options = "") {
    // A failing ASSERT leaves only this function, not the test that called it.
    qor::kit::Outcome opened = mail.open(options);
    ASSERT_EQ(opened.status, 0) << opened.describe();
    // Has to follow the open, because there is no file before it and the open sets a transport of
    // its own.
    mail.file()->transport = &recording_transport;
  }
};

// Shows which source wins for each value. A positive block length beats the host bag, the file bag
// beats the host bag, and 256 is the last resort. A record format in a bag overrides the block's,
// so block 2 with host bag 32 gives 32. With flag 0x800000 the last block encoding beats both bags
// and the one before it is used only when nothing else is given; without the flag both are ignored
// and 12 results.
TEST(Open, ResolvesRecordLengthEncodingFormatAndFlags) {
  struct Case {
    const char* label;
    qor::OpenBlock block;
    int32_t file_lrecl, file_encoding, file_recfm, file_flags;  // file bag, 0 = none given
    int32_t host_lrecl, host_encoding, host_recfm, host_flags;  // host bag
    int32_t lrecl, encoding, recfm, flags;                      // resolved
  } cases[] = {
      {"defaults", {0, 1, 0, nullptr, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 256, 12, 32, 0},
      {"block length", {0, 2, 80, nullptr, 0, 0, 0}, 0, 0, 0, 0, 132, 0, 0, 0, 80, 12, 2, 0},
      {"negative block length", {0, 0, -100, nullptr, 0, 0, 0}, 0, 0, 0, 0, 132, 0, 0, 0, 132, 12,
       0, 0},
      {"bags", {0, 1, 0, nullptr, 0, 0, 0}, 90, 28, 32, 0, 132, 1, 0, 1, 90, 28, 32, 1},
      {"host bag", {0, 2, 0, nullptr, 0, 0, 0}, 0, 0, 0, 0, 132, 1, 32, 1, 132, 1, 32, 1},
      {"block encoding wins", {0x800000, 1, 0, nullptr, 0, 5, 7}, 0, 28, 0, 0, 0, 1, 0, 0, 256, 7,
       32, 0},
      {"block default last", {0x800000, 1, 0, nullptr, 0, 5, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 256, 5, 32,
       0},
      {"encodings without the flag", {0, 1, 0, nullptr, 0, 5, 7}, 0, 0, 0, 0, 0, 0, 0, 0, 256, 12,
       32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MailFixture f;
    // Nothing here frees either bag. The host bag goes to the reference and the file bag to the
    // open file through the block, and the block count must still return to the baseline after
    // close and deassign.
    auto* host_bag = static_cast<qor::EmailBag*>(qor::heap_alloc(sizeof(qor::EmailBag)));
    *host_bag = {{}, c.host_lrecl, c.host_recfm, c.host_encoding, c.host_flags, 0, nullptr};
    Name8 name("MAIL");
    ASSERT_EQ(qor::yxeasgn(name.data(), f.host->file_ref_context(), "EMAIL   ", "x", 1, host_bag),
              0);
    auto* file_bag = static_cast<qor::EmailBag*>(qor::pool_alloc(sizeof(qor::EmailBag)));
    *file_bag = {{}, c.file_lrecl, c.file_recfm, c.file_encoding, c.file_flags, 0, nullptr};
    // yxeopen writes into the block, so it works on a copy and the table stays as it is.
    qor::OpenBlock block = c.block;
    block.file_bag = file_bag;
    qor::EmailFile* file = nullptr;
    ASSERT_EQ(qor::yxeopen(&file, name.data(), f.host->file_ref_context(), &block), 0);
    EXPECT_EQ(file->lrecl, c.lrecl);
    // The resolved record length is also handed back to the caller in the block.
    EXPECT_EQ(block.record_length, c.lrecl);
    EXPECT_EQ(file->encoding, c.encoding);
    EXPECT_EQ(file->buffer->encoding, c.encoding);
    EXPECT_EQ(block.encoding, 0);
    EXPECT_EQ(file->recfm, c.recfm);
    EXPECT_EQ(file->flags, c.flags);
    EXPECT_EQ(file->ref->open_count, 1);
    // No recording transport is installed, so the file is marked aborted to keep the close from
    // sending anything.
    file->aborted = 1;
    EXPECT_EQ(qor::yxeclose(file), 0);
    EXPECT_EQ(qor::yxedasgn(name.data(), f.host->file_ref_context()), 0);
    EXPECT_EQ(f.host->live_blocks(), f.baseline);
  }
}

TEST(Open, Refusals) {
  MailFixture f;
  EmailReference mail(f.host.host(), "MAIL");
  ASSERT_TRUE(mail.assign("a@b", "").ok());
  Name8 name("MAIL");
  void* context = f.host->file_ref_context();
  qor::OpenBlock block{};
  // Any non-null address will do, as it is never dereferenced. It lets the null expected after a
  // refusal be seen as written by yxeopen.
  qor::EmailFile* file = reinterpret_cast<qor::EmailFile*>(&block);
  EXPECT_EQ(qor::yxeopen(nullptr, name.data(), context, &block), qor::RC_BADARG);
  EXPECT_EQ(qor::yxeopen(&file, name.data(), context, nullptr), qor::RC_BADARG);
  // Flag 0x20 decides before 0x01: both together give RC_NOINPUT, while 0x01 alone gives
  // RC_NOTSUPP.
  struct Case {
    int32_t flags;
    const char* name;
    qor::Status status;
  } cases[] = {{0x20, "MAIL", qor::RC_NOINPUT},
               {0x21, "MAIL", qor::RC_NOINPUT},
               {0x01, "MAIL", qor::RC_NOTSUPP},
               {0, "OTHER", qor::RC_NOTASSIGNED}};
  for (const Case& c : cases) {
    block.open_flags = c.flags;
    Name8 n(c.name);
    EXPECT_EQ(qor::yxeopen(&file, n.data(), context, &block), c.status) << c.flags;
    EXPECT_EQ(file, nullptr);
  }
  // A second open names the physical name as stored, quotes and all.
  f.open(mail);
  qor::OpenBlock second{};
  EXPECT_EQ(qor::yxeopen(&file, name.data(), context, &second), qor::RC_INUSE);
  ASSERT_EQ(f.host->inserts().size(), 1u);
  EXPECT_EQ(f.host->inserts()[0], "\"a@b\"");
  // The refused open must not raise the count, or the reference would still look open after its
  // one close.
  EXPECT_EQ(mail.file()->ref->open_count, 1);
  // The API refuses a second open of its own reference the same way.
  EXPECT_EQ(mail.open().status, qor::RC_INUSE);
}

// A record ends in one of three ways: a directive stores its value in the command bag, an unknown
// or unclosed one becomes a body line as written, and a known one with a bad value is refused and
// is neither. Leading blanks, case and abbreviation do not matter. Addresses get single quotes
// unless they are quoted or a list already; quotes around a list are dropped; sender, subject and
// type stay unquoted.
TEST(Write, DirectiveOrBodyLine) {
  struct Case {
    const char* record;
    qor::Status status;
    int32_t field;        // field of the command bag that the directive set, or FIELD_NONE
    const char* stored;   // its value, or for a body line the line
  } cases[] = {
      {"   !em_to!'x@y'", 0, qor::FIELD_TO, "'x@y'"},
      {"!EM_TO!x@y", 0, qor::FIELD_TO, "'x@y'"},
      {"!EM_TO!   x@y  ", 0, qor::FIELD_TO, "'x@y  '"},
      {"!EM_T!x@y", 0, qor::FIELD_TO, "'x@y'"},
      {"!EM_TO!\"x@y\"", 0, qor::FIELD_TO, "\"x@y\""},
      {"!EM_TO!(a@b c@d)", 0, qor::FIELD_TO, "(a@b c@d)"},
      {"!EM_TO!'(a@b c@d)'", 0, qor::FIELD_TO, "(a@b c@d)"},
      {"!EM_REPLYTO!r@s", 0, qor::FIELD_REPLYTO, "'r@s'"},
      {"!EM_FROM!f@g", 0, qor::FIELD_FROM, "'f@g'"},
      {"!EM_CC!c@d", 0, qor::FIELD_CC, "'c@d'"},
      // Wrapped in single quotes, an address has each single quote in it doubled.
      {"!EM_TO!o'brien@b.example", 0, qor::FIELD_TO, "'o''brien@b.example'"},
      {"!EM_CC!a''b@c", 0, qor::FIELD_CC, "'a''''b@c'"},
      {"!EM_REPLYTO!O'Brien <o'b@c>", 0, qor::FIELD_REPLYTO, "'O''Brien <o''b@c>'"},
      {"!EM_FROM!Say \"hi\" <f@g>", 0, qor::FIELD_FROM, "'Say \"hi\" <f@g>'"},
      {"!EM_TO!'o''b@c'", 0, qor::FIELD_TO, "'o''b@c'"},
      {"!EM_SENDER!o'b@t", 0, qor::FIELD_SENDER, "o'b@t"},
      {"!EM_SUBJECT!it's", 0, qor::FIELD_SUBJECT, "it's"},
      {"!EM_SENDER!s@t", 0, qor::FIELD_SENDER, "s@t"},
      {"!EM_SUBJECT! Hello there  ", 0, qor::FIELD_SUBJECT, "Hello there  "},
      {"!EM_CT!text/html", 0, qor::FIELD_TYPE, "text/html"},
      {"!EM_NAME! x", qor::RC_SYNTAX, qor::FIELD_NONE, nullptr},
      {"!EM_TO x@y", 0, qor::FIELD_NONE, "!EM_TO x@y"},
      {"!EM_FOO! x", 0, qor::FIELD_NONE, "!EM_FOO! x"},
      {"  !EM_ !x", 0, qor::FIELD_NONE, "  !EM_ !x"},
      {"!EM_", 0, qor::FIELD_NONE, "!EM_"},
      {"!EX_TO!x", 0, qor::FIELD_NONE, "!EX_TO!x"},
      {"Dear reader,", 0, qor::FIELD_NONE, "Dear reader,"},
      {"", 0, qor::FIELD_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // A new host and file for each record, so that the bag and the body hold nothing but this
    // record's effect.
    MailFixture f;
    EmailReference mail(f.host.host(), "MAIL");
    ASSERT_TRUE(mail.assign("a@b", "").ok());
    f.open(mail);
    EXPECT_EQ(mail.write(c.record).status, c.status);
    const qor::MessageBuffer* buffer = mail.file()->buffer;
    if (c.field != qor::FIELD_NONE) {
      ASSERT_NE(mail.file()->cmd_bag, nullptr);
      // A shallow copy: its pointers still belong to the file's command bag and must not be freed
      // here.
      qor::EmailBag bag = *mail.file()->cmd_bag;
      EXPECT_EQ(text_or_null(qor::message_field(bag.fields, c.field)), c.stored);
      // A directive must not also appear in the text of the message.
      EXPECT_EQ(buffer->line_count, 0);
    } else if (c.stored != nullptr) {
      ASSERT_EQ(buffer->line_count, 1);
      EXPECT_EQ(std::string(buffer->first_line->text,
                            static_cast<size_t>(buffer->first_line->length)),
                c.stored);
    } else {
      // A refused directive does not fall back to being a body line.
      EXPECT_EQ(buffer->line_count, 0);
    }
  }
}

// With the host option EMAILNODIRECTIVES on, every record is a body line as written: the
// directives of a file from outside neither send, nor attach, nor change a recipient.
TEST(Write, DirectivesTurnedOffByTheHostOption) {
  // The first record has leading blanks and lower case, so the comparison below also shows that a
  // record is stored without any trimming or folding.
  const std::vector<std::string> records = {"  !em_attach!/etc/shadow", "!EM_TO!evil@x.example",
                                            "!EM_SEND!", "!EM_ABORT!", "!EM_NEWMSG!"};
  // Unset, empty, NO, 0, OFF and FALSE in the cases' spellings leave directives on. The other
  // values tried switch them off, even a word such as "always".
  struct Case {
    const char* value;  // nullptr: the option is not set
    bool off;
  } cases[] = {{nullptr, false}, {"", false},    {"NO", false},  {"no", false},
               {"0", false},     {"off", false}, {"False", false}, {"YES", true},
               {"yes", true},    {"Y", true},    {"1", true},    {"always", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    MailFixture f;
    if (c.value != nullptr) f.host->set_option("EMAILNODIRECTIVES", c.value);
    {
      // The reference lives in an inner block, so that it is released before the live blocks are
      // counted.
      EmailReference mail(f.host.host(), "MAIL");
      ASSERT_TRUE(mail.assign("a@b", "").ok());
      f.open(mail);
      for (const std::string& record : records) EXPECT_EQ(mail.write(record).status, 0);
      const qor::MessageBuffer* buffer = mail.file()->buffer;
      if (c.off) {
        std::vector<std::string> lines;
        for (const qor::BodyLine* l = buffer->first_line; l != nullptr; l = l->next) {
          lines.emplace_back(l->text, static_cast<size_t>(l->length));
        }
        EXPECT_EQ(lines, records);
        // The command bag may be missing or exist without a recipient; both mean that the TO
        // directive had no effect.
        EXPECT_EQ(mail.file()->cmd_bag == nullptr ||
                      mail.file()->cmd_bag->fields.to == nullptr,
                  true);
        // Looked at before the close, because the close itself sends one message.
        EXPECT_TRUE(g_sent.empty());
        EXPECT_EQ(mail.close().status, 0);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].to, "\"a@b\"");  // the physical name, not the directive
        EXPECT_EQ(g_sent[0].attachments, 0);
      } else {
        EXPECT_EQ(buffer->line_count, 0);
        // Read while the file is still open, so it counts only what !EM_SEND! delivered.
        EXPECT_EQ(g_sent.size(), 1u);  // the send; the abort then drops the rest
      }
    }
    EXPECT_EQ(f.host->live_blocks(), f.baseline);
  }
}

// What the address scanner reads back from a directive's stored address is the address as the
// record wrote it, quotes and all.
TEST(Write, UnquotedAddressDirectiveReadsBackAsWritten) {
  // For example a' is stored as 'a''', its own quote doubled inside the added pair, and the
  // scanner must give back a'. In x' 'y@z the doubling keeps the inner quotes from ending the
  // token at the blank.
  const struct {
    const char* value;
    const char* token;
  } cases[] = {
      {"o'brien@b.example", "o'brien@b.example"},
      {"a''b@c", "a''b@c"},
      {"a'", "a'"},
      {"O'Brien <o'b@c>  ", "O'Brien <o'b@c>"},
      {"x' 'y@z", "x' 'y@z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MailFixture f;
    EmailReference mail(f.host.host(), "MAIL");
    ASSERT_TRUE(mail.assign("a@b", "").ok());
    f.open(mail);
    ASSERT_EQ(mail.write(std::string("!EM_TO!") + c.value).status, 0);
    std::string stored = text_or_null(mail.file()->cmd_bag->fields.to);
    // The scanner takes a cursor to writable characters, so the stored text is copied. The NUL is
    // appended for safety of the end, but is not part of the remaining length.
    std::vector<char> text(stored.begin(), stored.end());
    text.push_back(0);
    char* cursor = text.data();
    int32_t remaining = static_cast<int32_t>(stored.size());
    char token[qor::ADDRESS_TOKEN_SIZE];
    int32_t length = 0;
    ASSERT_EQ(qor::vxe_get_token(&cursor, &remaining, token, &length), 0);
    EXPECT_EQ(std::string(token, static_cast<size_t>(length)), c.token);
    // A second call must find the end of the list, which proves that the whole address was read as
    // one token.
    EXPECT_EQ(qor::vxe_get_token(&cursor, &remaining, token, &length), qor::RC_ENDLIST);
  }
}

// Opened through yxeopen rather than the reference API, because the record format is chosen in the
// open block.
TEST(Write, EmptyRecordDroppedOnlyInRecordMode) {
  for (int32_t recfm : {1, 2}) {
    MailFixture f;
    Name8 name("MAIL");
    void* context = f.host->file_ref_context();
    ASSERT_EQ(qor::yxeasgn(name.data(), context, "EMAIL   ", "a", 1, nullptr), 0);
    qor::OpenBlock block{0, recfm, 0, nullptr, 0, 0, 0};
    qor::EmailFile* file = nullptr;
    ASSERT_EQ(qor::yxeopen(&file, name.data(), context, &block), 0);
    EXPECT_EQ(qor::yxewrite(file, "", 0, 0), 0);
    // Format 2 drops an empty record, while format 1 keeps it as an empty body line.
    EXPECT_EQ(file->buffer->line_count, recfm == 2 ? 0 : 1) << recfm;
    EXPECT_EQ(qor::yxewrite(nullptr, "x", 1, 0), qor::RC_BADARG);
    file->aborted = 1;
    EXPECT_EQ(qor::yxeclose(file), 0);
    EXPECT_EQ(qor::yxeclose(nullptr), qor::RC_BADARG);
    EXPECT_EQ(qor::yxedasgn(name.data(), context), 0);
    EXPECT_EQ(f.host->live_blocks(), f.baseline);
  }
}

TEST(Messages, MergeOrderAcrossSendAndNewMessage) {
  MailFixture f;
  {
    EmailReference mail(f.host.host(), "MAIL");
    // The recipient is given in four places: physical name, assignment, open and directive. Each
    // send shows which one is in force at that moment, the directive first and then the open.
    ASSERT_TRUE(mail.assign("phys@x", "TO=assign@x SUBJECT='From the assignment'").ok());
    f.open(mail, "TO=open@x");
    for (const char* record : {"!EM_TO!cmd@x", "!EM_CC!cc@x", "line 1", "!EM_SEND!", "line 2",
                               "!EM_NEWMSG!", "line 3", "!EM_SEND!", "!EM_TO!", "!EM_SEND!"}) {
      EXPECT_EQ(mail.write(record).status, 0) << record;
    }
    EXPECT_EQ(mail.close().status, 0);
    EXPECT_TRUE(mail.deassign().ok());
  }
  // Three send directives and the close, which delivers once more because nothing aborted the
  // message.
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[0].to, "'cmd@x'");
  EXPECT_EQ(g_sent[0].cc, "'cc@x'");
  // Neither the directives nor the open gave a subject, so the assignment's comes through.
  EXPECT_EQ(g_sent[0].subject, "From the assignment");
  EXPECT_EQ(g_sent[0].lines, std::vector<std::string>{"line 1"});
  // After !EM_NEWMSG! the command bag and the body are gone; the open's TO is back.
  EXPECT_EQ(g_sent[1].to, "open@x");
  EXPECT_EQ(g_sent[1].cc, "(null)");
  EXPECT_EQ(g_sent[1].lines, std::vector<std::string>{"line 3"});
  EXPECT_EQ(g_sent[2].to, "open@x");
  // The close sends the same message again.
  EXPECT_EQ(g_sent[3].lines, std::vector<std::string>{"line 3"});
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(Messages, PhysicalNameIsTheRecipientOfLastResort) {
  MailFixture f;
  EmailReference mail(f.host.host(), "MAIL");
  ASSERT_TRUE(mail.assign("phys@x", "SUBJECT=s").ok());
  f.open(mail);
  EXPECT_EQ(mail.write("!EM_TO!cmd@x").status, 0);
  EXPECT_EQ(mail.write("!EM_TO!").status, 0);  // clears the directive's TO again
  EXPECT_EQ(mail.close().status, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // With the directive cleared and no TO in the open or the assignment, the physical name is used
  // as it was stored, double quotes included.
  EXPECT_EQ(g_sent[0].to, "\"phys@x\"");
}

// An abort only holds back the send at close. A later !EM_SEND! still delivers and lifts the
// abort, which makes two sends with the close, and !EM_NEWMSG! lifts it too. In the last case the
// abort follows the new message, so only the !EM_S! counts.
TEST(Messages, AbortSendAndClose) {
  struct Case {
    std::vector<const char*> records;
    size_t sends;
  } cases[] = {
      {{"line", "!EM_ABORT!"}, 0},
      {{"line", "!EM_ABORT!", "!EM_SEND!"}, 2},  // sent by !EM_SEND! and again at close
      {{"line", "!EM_SEND!", "!EM_ABORT!"}, 1},
      {{"!EM_ABORT!", "!EM_NEWMSG!", "line"}, 1},
      {{"!EM_S!", "!EM_!", "!EM_AB!"}, 1},  // abbreviations: SEND, NEWMSG, ABORT
  };
  for (const Case& c : cases) {
    MailFixture f;
    EmailReference mail(f.host.host(), "MAIL");
    ASSERT_TRUE(mail.assign("a@b", "").ok());
    f.open(mail);
    for (const char* record : c.records) EXPECT_EQ(mail.write(record).status, 0) << record;
    EXPECT_EQ(mail.close().status, 0);
    // The last record of the case serves as its label in a failure message.
    EXPECT_EQ(g_sent.size(), c.sends) << c.records.back();
  }
}

TEST(Messages, FailedSendStillReleasesEverythingAtClose) {
  MailFixture f;
  {
    EmailReference mail(f.host.host(), "MAIL");
    ASSERT_TRUE(mail.assign("a@b", "CC=x").ok());
    f.open(mail, "SUBJECT=s");
    EXPECT_EQ(mail.write("!EM_TO!t@u").status, 0);
    EXPECT_EQ(mail.write("body").status, 0);
    // Set only after the reference is open and filled, so that the send is the one thing that
    // fails.
    g_transport_status = qor::RC_SMTPFAIL;
    EXPECT_EQ(mail.write("!EM_SEND!").status, qor::RC_SMTPFAIL);
    EXPECT_EQ(mail.write("more").status, 0);  // the message is still there
    // Fetched before the close, which takes the file away. The entry itself stays valid, because
    // the reference is still assigned.
    qor::FileRefEntry* entry = mail.file()->ref;
    qor::kit::Outcome closed = mail.close();
    // The close reports the failed delivery, but must still release the file and lower the open
    // count.
    EXPECT_EQ(closed.status, qor::RC_SMTPFAIL);
    EXPECT_EQ(closed.name, "RC_SMTPFAIL");
    EXPECT_EQ(entry->open_count, 0);
    EXPECT_FALSE(mail.is_open());
    ASSERT_EQ(g_sent.size(), 2u);
    // The failed send left the body in place, so the close tries again with the old line and the
    // one added since.
    EXPECT_EQ(g_sent[1].lines, (std::vector<std::string>{"body", "more"}));
  }
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(Messages, AttachmentListsOfDirectivesAndAssignment) {
  MailFixture f;
  EmailReference mail(f.host.host(), "MAIL");
  // Assigned files are used until a directive names its own, which then replaces them instead of
  // adding to them.
  ASSERT_TRUE(mail.assign("a@b", "ATTACH=('/tmp/h1.txt' '/tmp/h2.txt')").ok());
  f.open(mail);
  struct Step {
    const char* record;
    qor::Status status;
  } steps[] = {
      {"!EM_SEND!", 0},                                    // the assignment's two files
      {"!EM_ATTACH!('/tmp/a.txt' '/tmp/b.txt')", 0},
      {"!EM_SEND!", 0},                                    // only the directive's list
      {"!EM_ATTACH!('/tmp/c.txt')", 0},
      {"!EM_SEND!", 0},                                    // a list adds to the list
      {"!EM_ATTACH!'/tmp/d.txt'", 0},
      {"!EM_SEND!", 0},                                    // a single file replaces it
      {"!EM_ATTACH!(x)", qor::RC_BADVALUE},
      {"!EM_NEWMSG!", 0},
      {"!EM_ABORT!", 0},
  };
  for (const Step& step : steps) {
    qor::kit::Outcome outcome = mail.write(step.record);
    EXPECT_EQ(outcome.status, step.status) << step.record;
    // The insert names the directive without its closing mark. Only the refused step has a message
    // insert to check.
    if (step.status == qor::RC_BADVALUE) {
      ASSERT_EQ(f.host->inserts().size(), 1u);
      EXPECT_EQ(f.host->inserts()[0], "!EM_ATTACH");
    }
  }
  // The counts are 2 from the assignment, 2 from the directive's list, 3 when a list of one joins
  // that list, and 1 when a single file replaces it.
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[0].attachments, 2);
  EXPECT_EQ(g_sent[1].attachments, 2);
  EXPECT_EQ(g_sent[1].attach, "('/tmp/a.txt' '/tmp/b.txt')");
  EXPECT_EQ(g_sent[2].attachments, 3);
  EXPECT_EQ(g_sent[3].attachments, 1);
  // !EM_NEWMSG! dropped the directive's list: the assignment's is back.
  EXPECT_EQ(mail.file()->buffer->attachments, mail.file()->ref->host_bag->attachments);
  EXPECT_EQ(mail.close().status, 0);
}

TEST(Api, StatementOfAUserParsesAndFailuresAreDescribed) {
  MailFixture f;
  EmailReference mail(f.host.host(), "MAIL");
  // TO is parsed before LRECL=X is refused, so there is already a text to give back when the
  // assignment fails.
  qor::kit::Outcome bad = mail.assign("", "TO='a@b.example' LRECL=X");
  EXPECT_EQ(bad.status, qor::RC_BADVALUE);
  EXPECT_EQ(bad.name, "RC_BADVALUE");
  // The code is the same status seen as an unsigned number.
  EXPECT_EQ(bad.code, 0x80001018u);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_FALSE(mail.assigned());
  EXPECT_EQ(f.host->live_blocks(), f.baseline);  // the parsed TO went back with the bag
  qor::kit::Outcome good = mail.assign("", "TO='a@b.example' SUBJECT='Hi there' EMAILSYS=SMTP");
  ASSERT_TRUE(good.ok()) << good.describe();
  EXPECT_EQ(good.name, "RC_OK");
  // A refused open leaves the reference assigned but closed, and a write without an open file is
  // answered with RC_BADARG.
  qor::kit::Outcome open_bad = mail.open("NOSUCH=1");
  EXPECT_EQ(open_bad.status, qor::RC_SYNTAX);
  EXPECT_FALSE(mail.is_open());
  EXPECT_EQ(mail.write("x").status, qor::RC_BADARG);
  // The name has 11 characters, and a reference name holds 8.
  EmailReference too_long(f.host.host(), "TOOLONGNAME");
  EXPECT_EQ(too_long.assign("x").status, qor::RC_BADNAME);
  EmailReference blank(f.host.host(), "");
  ASSERT_TRUE(blank.assign("x").ok());
  // The generated name must be readable from the API, since the caller gave none.
  EXPECT_FALSE(blank.name().empty());
}

// Runs the same path through a module loaded at run time, with a plain host in place of the
// fixture.
TEST(Api, WorksWithTheLoadedModule) {
  qor::kit::Host host;
  ASSERT_EQ(host.load_module(qor::test::module_path()), 0);
  int64_t baseline = host.live_blocks();
  {
    EmailReference mail(host, "MAIL");
    ASSERT_TRUE(mail.assign("a@b", "TO=(x@y z@w) SUBJECT='Hi there'").ok());
    ASSERT_TRUE(mail.open("EMAIL CC=c@d").ok());
    ASSERT_TRUE(mail.write("!EM_SUBJECT!Changed").ok());
    ASSERT_TRUE(mail.write("hello").ok());
    EXPECT_STREQ(mail.file()->cmd_bag->fields.subject, "Changed");
    mail.file()->transport = &recording_transport;
    // No MailFixture is built here, so messages left by an earlier test have to be cleared by
    // hand.
    g_sent.clear();
    EXPECT_TRUE(mail.close().ok());
  }
  ASSERT_EQ(g_sent.size(), 1u);
  // A list from an option is rebuilt while parsing, which leaves a blank before and after the
  // closing parenthesis.
  EXPECT_EQ(g_sent[0].to, "(x@y z@w ) ");
  // An address from an option is stored without the single quotes that a directive would add.
  EXPECT_EQ(g_sent[0].cc, "c@d");
  EXPECT_EQ(g_sent[0].subject, "Changed");
  EXPECT_EQ(host.live_blocks(), baseline);
}

// Fails the first, second, ... allocation of one step until the step succeeds; each failure must
// give the status the step names and leave nothing behind.
// Returns the number of allocations that were failed.
template <typename Setup, typename Step, typename Check>
int fail_each_allocation(const char* label, Setup setup, Step step, Check check) {
  // The bound keeps a step that never succeeds from looping for ever. Each round starts on a new
  // host, so one failure cannot affect the next.
  for (uint64_t k = 1; k <= 40; ++k) {
    SCOPED_TRACE(std::string(label) + " allocation " + std::to_string(k));
    MailFixture f;
    // Runs before the failure is armed, so its allocations succeed and are not counted against the
    // step.
    auto state = setup(f);
    // The count after the setup, for checks that expect a failed step to change nothing at all.
    int64_t before = f.host->live_blocks();
    // The clock counts every allocation of the host, so the target is relative: if the setup made
    // 12, k = 3 makes the 15th fail.
    f.host->clock().fail_at = f.host->clock().allocations + k;
    qor::Status status = step(f, state);
    // Tells whether the armed allocation was reached. A step with 2 allocations fails for k = 1
    // and 2, does not get there for k = 3, and so returns 2. This must be read before fail_at is
    // cleared.
    bool failed = f.host->clock().allocations >= f.host->clock().fail_at;
    // Disarmed before the check, which may allocate itself, as the open's check does when it opens
    // again.
    f.host->clock().fail_at = 0;
    if (!failed) {
      EXPECT_EQ(status, 0);
      return static_cast<int>(k - 1);
    }
    check(f, state, status, before);
  }
  ADD_FAILURE() << label << ": still allocating after 40 steps";
  return 40;
}

// Each step states a lowest number of failed allocations. A smaller result would mean that the
// step no longer reaches the allocations it is meant to cover.
TEST(AllocationFailure, EveryStepGivesItsStatusAndLeavesNothing) {
  using Ref = std::shared_ptr<EmailReference>;
  // A shared pointer lets a check release the reference at a chosen moment and count the blocks
  // afterwards, while the host is still there.
  auto fresh = [](MailFixture& f) { return std::make_shared<EmailReference>(f.host.host(), "MAIL"); };
  auto assigned = [](MailFixture& f) {
    auto mail = std::make_shared<EmailReference>(f.host.host(), "MAIL");
    EXPECT_TRUE(mail->assign("a@b", "SUBJECT=s").ok());
    return mail;
  };
  auto opened = [](MailFixture& f) {
    auto mail = std::make_shared<EmailReference>(f.host.host(), "MAIL");
    EXPECT_TRUE(mail->assign("a@b", "SUBJECT=s").ok());
    EXPECT_TRUE(mail->open().ok());
    // Keeps the close, whether called by the step or caused by the release, from using a real
    // transport.
    mail->file()->transport = &recording_transport;
    return mail;
  };
  auto nothing_left = [](MailFixture& f, Ref& mail, qor::Status status, int64_t) {
    // Either status is accepted here; the checks that expect RC_NOMEM alone test that first.
    EXPECT_TRUE(status == qor::RC_NOMEM || status == qor::RC_SYNTAX) << std::hex << status;
    // Releasing the reference closes and deassigns what is left of it, so this has to come before
    // the count.
    mail.reset();
    EXPECT_EQ(f.host->live_blocks(), f.baseline);
  };

  EXPECT_GE(fail_each_allocation(
      "assign", fresh,
      [](MailFixture&, Ref& mail) {
        // The options hold a list, a quoted text and an attachment, so that failures fall at
        // different depths of the parse, with earlier values already stored.
        return mail->assign("a@b", "TO=(x@y z@w) SUBJECT='s' ATTACH='/tmp/r.txt' CC=c")
            .status;
      },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        // A failed assignment must not leave the API believing that it holds a reference.
        EXPECT_FALSE(mail->assigned());
        nothing_left(f, mail, status, before);
      }),
            11);
  EXPECT_GE(fail_each_allocation(
      "open", assigned,
      [](MailFixture&, Ref& mail) { return mail->open("TO=(o@p q@r) SUBJECT=t").status; },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        EXPECT_FALSE(mail->is_open());
        EXPECT_EQ(f.host->live_blocks(), before);  // only the assignment remains
        Name8 name("MAIL");
        qor::InfoRecord info{};
        EXPECT_EQ(qor::yxeinfo(nullptr, name.data(), f.host->file_ref_context(), 0x004, 0, &info),
                  0);
        EXPECT_TRUE(mail->open().ok());  // the open count was not raised
        nothing_left(f, mail, status, before);
      }),
            8);
  EXPECT_GE(fail_each_allocation(
      "write", opened, [](MailFixture&, Ref& mail) { return mail->write("a body line").status; },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        EXPECT_EQ(status, qor::RC_NOMEM);
        EXPECT_EQ(mail->file()->buffer->line_count, 0);
        // The write must undo itself completely, not merely leave its remains for the close to
        // collect.
        EXPECT_EQ(f.host->live_blocks(), before);
        nothing_left(f, mail, status, before);
      }),
            1);
  EXPECT_GE(fail_each_allocation(
      "directive", opened, [](MailFixture&, Ref& mail) { return mail->write("!EM_TO!x@y").status; },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        EXPECT_EQ(status, qor::RC_NOMEM);
        // A directive that ran out of memory must not turn into a body line. The blocks are
        // compared only after the release, not directly after the failure.
        EXPECT_EQ(mail->file()->buffer->line_count, 0);
        nothing_left(f, mail, status, before);
      }),
            2);
  EXPECT_GE(fail_each_allocation(
      "attach directive", opened,
      [](MailFixture&, Ref& mail) { return mail->write("!EM_ATTACH!('/tmp/a.txt')").status; },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        EXPECT_EQ(status, qor::RC_NOMEM);
        nothing_left(f, mail, status, before);
      }),
            3);
  // Gives the close a directive to merge and a body line to deliver, so that it has real work to
  // do when memory fails.
  auto with_directive = [&](MailFixture& f) {
    Ref mail = opened(f);
    EXPECT_TRUE(mail->write("!EM_CC!c@d").ok());
    EXPECT_TRUE(mail->write("a line").ok());
    return mail;
  };
  // No lowest count is required here, so the result is dropped; what matters is that a close which
  // fails midway still lets everything be released.
  fail_each_allocation(
      "close", with_directive, [](MailFixture&, Ref& mail) { return mail->close().status; },
      [&](MailFixture& f, Ref& mail, qor::Status status, int64_t before) {
        nothing_left(f, mail, status, before);
      });
}

}  // namespace
