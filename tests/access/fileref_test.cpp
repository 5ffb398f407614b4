// The reference list: assign with the quoting of the physical name, replacement and unique
// names, deassign, existence, stepping newest first, the info record, the device-information
// record, the physical-name entry, and the refusal to drop a reference that is open.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "qor/reference_api.h"
#include "test_host.h"

namespace {

using qor::test::ModuleHost;
using qor::test::Name8;

// Calls the reference entries directly against a host of its own. The member order matters: host
// is built before baseline, so baseline holds the live-block count from before the first
// assignment, and a test that cleans up after itself must come back to exactly that number.
struct RefFixture {
  ModuleHost host;
  int64_t baseline = host->live_blocks();
  void* context() { return host->file_ref_context(); }

  // References a case leaves assigned are deassigned, so the process ends without leaks.
  ~RefFixture() {
    // The anchor's module word is the head of the reference list, so taking the head away
    // repeatedly empties it.
    qor::AccessMethodAnchor* anchor = host->anchor("EMAIL   ", context());
    while (anchor->module_word != nullptr) {
      auto* entry = static_cast<qor::FileRefEntry*>(anchor->module_word);
      // yxedasgn refuses an open reference with RC_INUSE. Without this reset the head would stay
      // in place and the loop would never end.
      entry->open_count = 0;
      char name[8];
      // The name is copied out first, so that the call does not read its argument from the entry
      // it is removing.
      std::memcpy(name, entry->name, 8);
      qor::yxedasgn(name, context());
    }
  }

  // The bag goes over to the reference: replacing or removing the entry later releases it, unless
  // its keep is set.
  qor::Status assign(const char* name, const std::string& text, qor::EmailBag* bag = nullptr) {
    Name8 n(name);
    return qor::yxeasgn(n.data(), context(), "EMAIL   ", text.data(),
                        static_cast<int32_t>(text.size()), bag);
  }
  qor::Status deassign(const char* name) {
    Name8 n(name);
    return qor::yxedasgn(n.data(), context());
  }
  // Gives an empty string on any failure, so a caller has to look at the status to tell that from
  // an empty physical name.
  std::string pname(const char* name, qor::Status* status) {
    Name8 n(name);
    char buffer[1024];
    // Filled with x so that a missing terminator shows up as extra characters in the result.
    std::memset(buffer, 'x', sizeof buffer);
    *status = yxepname(n.data(), buffer);
    return *status == 0 ? std::string(buffer) : std::string();
  }
  // Makes two heap blocks, the bag and its TO text, which the block counts in the tests rely on. A
  // non-zero keep makes the bag outlive its reference.
  qor::EmailBag* bag(int32_t keep) {
    auto* b = static_cast<qor::EmailBag*>(qor::heap_alloc(sizeof(qor::EmailBag)));
    b->keep = keep;
    b->fields.to = static_cast<char*>(qor::heap_alloc(8));
    return b;
  }
};

// A plain name gains double quotes, so a@b with 3 bytes is stored with 5; a parenthesised list and
// an empty name are stored as given.
TEST(ReferenceList, PhysicalNameIsQuotedUnlessAList) {
  RefFixture f;
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"a@b", "\"a@b\""},
      {"(x@y z@w)", "(x@y z@w)"},
      {"", ""},
  };
  // Each round after the first replaces the assignment of the round before, since the name stays
  // MAIL.
  for (const Case& c : cases) {
    ASSERT_EQ(f.assign("MAIL", c.given), 0);
    qor::Status status = 0;
    EXPECT_EQ(f.pname("MAIL", &status), c.stored) << c.given;
    EXPECT_EQ(status, 0);
    // Starts with junk in both words, so the null pointer and the zero length expected for the
    // empty name must have been written by the call.
    qor::InfoRecord info{};
    info.text = "junk";
    info.text_len = 99;
    Name8 n("MAIL");
    ASSERT_EQ(qor::yxeinfo(nullptr, n.data(), f.context(), 0x001, 0, &info), 0);
    EXPECT_EQ(info.text_len, static_cast<int32_t>(std::strlen(c.stored)));
    if (*c.given == '\0') {
      EXPECT_EQ(info.text, nullptr);
    }
  }
  // With its quotes the stored name has 2002 bytes, and the 1024-byte buffer takes 1023 of them
  // and a NUL: the opening quote and 1022 letters, with the closing quote cut off.
  EXPECT_EQ(f.assign("MAIL", std::string(2000, 'a')), 0);
  qor::Status status = 0;
  std::string long_name = f.pname("MAIL", &status);
  EXPECT_EQ(long_name.size(), 1023u);
  EXPECT_EQ(long_name.substr(0, 2), "\"a");
  EXPECT_EQ(f.pname("NONE", &status), "");
  EXPECT_EQ(status, qor::RC_NOTASSIGNED);
  EXPECT_EQ(f.deassign("MAIL"), 0);
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

// A negative text length and a null name are refused before anything is assigned, which the
// existence check then confirms.
TEST(ReferenceList, RefusedAssignments) {
  RefFixture f;
  Name8 n("MAIL");
  EXPECT_EQ(qor::yxeasgn(n.data(), f.context(), "EMAIL   ", "x", -1, nullptr), qor::RC_NOTSUPP);
  EXPECT_EQ(qor::yxeasgn(nullptr, f.context(), "EMAIL   ", "x", 1, nullptr), qor::RC_BADNAME);
  EXPECT_EQ(qor::yxeexstl(n.data(), f.context()), qor::RC_NOTASSIGNED);
  EXPECT_EQ(f.deassign("MAIL"), 0);  // not assigned: still a success
}

// An entry with a bag accounts for 4 blocks. Had the second assignment kept the first entry, the
// count would stand at 8 above the baseline.
TEST(ReferenceList, ReassignReplacesAndReleasesUnlessKept) {
  RefFixture f;
  ASSERT_EQ(f.assign("MAIL", "first", f.bag(0)), 0);
  ASSERT_EQ(f.assign("MAIL", "second", f.bag(0)), 0);  // the first entry and bag are gone
  qor::Status status = 0;
  EXPECT_EQ(f.pname("MAIL", &status), "\"second\"");
  EXPECT_EQ(f.host->live_blocks(), f.baseline + 4);  // entry, text, bag, bag text
  // With keep set, deassigning frees the entry and its text but leaves the bag and its TO text,
  // hence 2 blocks over the baseline until yxehbfr releases them.
  qor::EmailBag* kept = f.bag(1);
  ASSERT_EQ(f.assign("MAIL", "third", kept), 0);
  EXPECT_EQ(f.deassign("MAIL"), 0);
  EXPECT_EQ(f.host->live_blocks(), f.baseline + 2);  // the kept bag survives deassignment
  EXPECT_EQ(qor::yxehbfr(nullptr, nullptr, kept), 0);
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

// Names differing only in case are separate references. For a blank name yxeasgn writes the
// generated name into the caller's 8 bytes, so the caller can find the reference again. The
// fixture deassigns all three.
TEST(ReferenceList, NamesAreExactAndBlankNamesAreGenerated) {
  RefFixture f;
  ASSERT_EQ(f.assign("mail", "lower"), 0);
  ASSERT_EQ(f.assign("MAIL", "upper"), 0);
  qor::Status status = 0;
  EXPECT_EQ(f.pname("mail", &status), "\"lower\"");
  EXPECT_EQ(f.pname("MAIL", &status), "\"upper\"");
  Name8 blank("");
  ASSERT_EQ(qor::yxeasgn(blank.data(), f.context(), "EMAIL   ", "x", 1, nullptr), 0);
  EXPECT_NE(blank.bytes[0], ' ');
  EXPECT_EQ(qor::yxeexstp(blank.data(), f.context()), 0);
}

TEST(ReferenceList, StepsNewestFirstAndFlagsUnderscoreNames) {
  RefFixture f;
  ASSERT_EQ(f.assign("OLD", "o"), 0);
  ASSERT_EQ(f.assign("_TMP", "t"), 0);
  ASSERT_EQ(f.assign("NEW", "n"), 0);
  // A null cursor starts at the newest reference.
  qor::FileRefEntry* cursor = nullptr;
  std::vector<std::pair<std::string, qor::Status>> seen;
  char name[8];
  const char* text = nullptr;
  int32_t text_len = 0;
  // The bound makes a list that never ends fail the size check instead of hanging the test.
  for (int i = 0; i < 10; ++i) {
    // RC_USCORENAME is not a failure: the step still delivers the name, so only RC_NOMORE may end
    // the loop.
    qor::Status status = qor::yxenext(&cursor, name, f.context(), &text, &text_len);
    if (status == qor::RC_NOMORE) break;
    seen.emplace_back(std::string(name, 8), status);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(Name8("NEW").str(), qor::Status{0}));
  EXPECT_EQ(seen[1], std::make_pair(Name8("_TMP").str(), qor::RC_USCORENAME));
  EXPECT_EQ(seen[2], std::make_pair(Name8("OLD").str(), qor::Status{0}));
  // The outputs hold what the last successful step gave, which is the oldest reference.
  EXPECT_EQ(std::string(text, static_cast<size_t>(text_len)), "\"o\"");
  // At the end the cursor and the outputs stay as they were.
  EXPECT_EQ(qor::yxenext(&cursor, name, f.context(), &text, &text_len), qor::RC_NOMORE);
  EXPECT_EQ(std::string(name, 8), Name8("OLD").str());
}

TEST(ReferenceList, InfoRecordItems) {
  RefFixture f;
  ASSERT_EQ(f.assign("MAIL", "x"), 0);
  Name8 n("MAIL");
  qor::InfoRecord info{};
  // A fill pattern other than zero, so that the zeros expected below must have been stored by the
  // call.
  std::memset(&info, 0x5A, sizeof info);
  // The mask 0x1FE asks for every item from bit 1 to bit 8 and leaves out 0x001, the physical
  // name.
  ASSERT_EQ(qor::yxeinfo(nullptr, n.data(), f.context(), 0x1FE, 0, &info), 0);
  EXPECT_EQ(info.recfm, 32);  // no host bag
  EXPECT_EQ(info.lrecl, 0);
  EXPECT_EQ(std::string(info.device, 8), "EMAIL   ");
  EXPECT_EQ(info.zero6, 0);
  EXPECT_EQ(info.four, 4);
  EXPECT_EQ(info.open_flags, 0);
  EXPECT_EQ(info.encoding, 0);
  qor::InfoRecord untouched{};
  std::memset(&untouched, 0x5A, sizeof untouched);
  ASSERT_EQ(qor::yxeinfo(nullptr, n.data(), f.context(), 0x004, 0, &untouched), 0);
  EXPECT_EQ(untouched.recfm, 0x5A5A5A5A);  // only requested words are written
  qor::EmailFile file{};
  file.recfm = 2;
  file.lrecl = 80;
  file.open_flags = 0x800002;
  file.encoding = 28;
  // With an open file given, no name or context is needed, and the values come from the file. The
  // mask 0x186 has four bits set, for the four words checked here.
  ASSERT_EQ(qor::yxeinfo(&file, nullptr, nullptr, 0x186, 0, &info), 0);
  EXPECT_EQ(info.recfm, 2);
  EXPECT_EQ(info.lrecl, 80);
  EXPECT_EQ(info.open_flags, 0x800002);
  EXPECT_EQ(info.encoding, 28);
  EXPECT_EQ(qor::yxeinfo(nullptr, n.data(), f.context(), 1, 0, nullptr), qor::RC_BADARG);
  EXPECT_EQ(qor::yxeinfo(nullptr, nullptr, f.context(), 1, 0, &info), qor::RC_BADNAME);
  Name8 other("OTHER");
  EXPECT_EQ(qor::yxeinfo(nullptr, other.data(), f.context(), 1, 0, &info), qor::RC_NOTASSIGNED);
}

// Fails without touching its outputs. The status does not fit a positive int32_t, so the cast
// makes it negative.
int32_t no_catalogue_text(int32_t, int32_t, char*, int32_t*) { return static_cast<int32_t>(0x80000881u); }

// The description must read the same whether the host's catalogue supplies it or the service
// fails, which the second round forces.
TEST(ReferenceList, DeviceInformationRecord) {
  RefFixture f;
  int request = 0;
  qor::DeviceInfoRecord* record = nullptr;
  EXPECT_EQ(qor::yxeinfsy(nullptr, &record), qor::RC_BADARG);
  for (bool catalogue : {true, false}) {
    if (!catalogue) f.host->set_service_fn(0, 95, &no_catalogue_text);
    ASSERT_EQ(qor::yxeinfsy(&request, &record), 0);
    EXPECT_EQ(record->word3, 1);
    // The OR is zero only when each of the four words is zero.
    EXPECT_EQ(record->word0 | record->word4 | record->word7 | record->word8, 0);
    EXPECT_EQ(std::string(record->description, static_cast<size_t>(record->description_len)),
              "E-Mail Device");
    EXPECT_EQ(qor::yxeinfsr(nullptr, record), 0);
  }
  EXPECT_EQ(qor::yxeinfsr(nullptr, nullptr), qor::RC_BADARG);
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

// The lookup takes its context from the task record. An alternate task whose first word is an
// address leads to the task at that address, whose empty list has no MAIL; a first word of 1 means
// the current task is used.
TEST(ReferenceList, PhysicalNameFollowsTheTaskRecord) {
  RefFixture f;
  ASSERT_EQ(f.assign("MAIL", "x"), 0);
  // An alternate task whose first word points at a task with a context of its own.
  qor::FileRefContext other_context{};
  qor::TaskRecord other{1, &other_context};
  qor::TaskRecord alternate{reinterpret_cast<uintptr_t>(&other), nullptr};
  f.host->gcb()->alternate_task = &alternate;
  qor::Status status = 0;
  f.pname("MAIL", &status);
  EXPECT_EQ(status, qor::RC_NOTASSIGNED);
  // An alternate task that stands for itself leads back to the current task.
  alternate.first_word = 1;
  EXPECT_EQ(f.pname("MAIL", &status), "\"x\"");
  // The alternate record is a local that dies before the fixture, so the host must not keep
  // pointing at it.
  f.host->gcb()->alternate_task = nullptr;
}

TEST(ReferenceList, AnOpenReferenceIsNeitherDeassignedNorReassigned) {
  RefFixture f;
  {
    qor::kit::EmailReference mail(f.host.host(), "MAIL");
    ASSERT_TRUE(mail.assign("a@b.example", "SUBJECT=x").ok());
    ASSERT_TRUE(mail.open().ok());
    // Entry and bag are remembered to show that the refused calls left the very same objects in
    // place.
    qor::FileRefEntry* entry = mail.file()->ref;
    qor::EmailBag* host_bag = entry->host_bag;
    EXPECT_EQ(f.deassign("MAIL"), qor::RC_INUSE);
    EXPECT_EQ(f.assign("MAIL", "other"), qor::RC_INUSE);
    qor::Status status = 0;
    EXPECT_EQ(f.pname("MAIL", &status), "\"a@b.example\"");
    EXPECT_EQ(mail.file()->ref, entry);
    EXPECT_EQ(entry->host_bag, host_bag);
    EXPECT_STREQ(host_bag->fields.subject, "x");
    // No recording transport is installed here, so the message is aborted to keep the close from
    // sending it.
    EXPECT_EQ(mail.write("!EM_ABORT!").status, 0);
    EXPECT_EQ(mail.close().status, 0);
    EXPECT_EQ(mail.deassign().status, 0);
  }
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

}  // namespace
