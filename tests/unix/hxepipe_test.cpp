// The external-mailer transport: the command line hxepipe builds, run through the real /bin/sh
// to a recorder that writes the words it receives; the body lines on its standard input; the
// open block of the pipe; and every failure path giving back what it took.
//
// The PIPE device, the path expansion and the token list are small fakes of this file (popen
// runs the command line through /bin/sh -c, as the host's PIPE device does), so the words are
// checked exactly as a mailer started by a shell gets them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "frame/service_list.h"
#include "test_host.h"
#include "unix/hxemail.h"
#include "unix/shell_words.h"

namespace {

using qor::Status;

// The vector and slot of every service, for set_service.
namespace slot {
// Each entry of the service list becomes a type that carries its two numbers and, as Fn, the
// function type put together from the result R and the parameter list.
#define QOR_SERVICE_POSITION(name, V, S, R, PARAMS, ARGS) \
  struct name {                                            \
    static constexpr int vector = V, number = S;           \
    using Fn = R PARAMS;                                   \
  };
QOR_SERVICE_LIST(QOR_SERVICE_POSITION)
#undef QOR_SERVICE_POSITION
}  // namespace slot

// The entry is typed from the service's own signature, so a fake whose parameters or result differ
// does not compile.
template <typename Service>
void install(qor::kit::Host& host, typename Service::Fn* entry) {
  host.set_service_fn(Service::vector, Service::number, entry);
}

// The top bit is set, so the value is negative as a signed 32-bit status, the form that
// fake_assign and fake_open test for with "< 0".
constexpr Status FAKE_FAILURE = static_cast<Status>(0x800008FDu);

// What the fakes saw and how they are told to fail.
struct PipeWorld {
  std::string expanded_input;  // the path handed to the expansion
  std::string command;         // the command line of the assignment
  // Tokens pile up over deliveries until start() replaces the world; a test that compares the
  // whole list does so after a single delivery.
  std::vector<std::string> pushed_tokens;
  int lists_made = 0, lists_freed = 0;
  int assigned = 0, deassigned = 0, opened = 0, closed = 0, writes = 0;
  qor::OpenBlock block{};
  bool fail_expand = false, fail_list = false, fail_convert = false;
  int expansion = 1;  // bytes the fake conversion writes for each byte
  Status assign_status = 0, open_status = 0;
  // Compared with writes, which also counts on over deliveries, so a test that uses it sets writes
  // back to 0 first.
  int fail_write_at = 0;  // 1-based, 0 never
  // Goes up in fake_expand and down in fake_expand_free; TearDown wants it back at 0.
  int expansions_live = 0;
};

// The fakes are plain functions without a context argument, so they reach the state of the running
// test through this pointer. start() sets it and TearDown clears it.
PipeWorld* world = nullptr;

// base has to stay the first member: the module holds a pointer to it, and fake_write and
// fake_close cast that pointer back to the whole struct.
struct FakePipeFile {
  qor::HostFile base;
  std::FILE* shell;
};

int32_t fake_write(qor::HostFile* file, const char* record, int32_t length) {
  ++world->writes;
  // The count goes up before this test, so fail_write_at = 1 fails the first write. A failed write
  // passes nothing on to the shell.
  if (world->fail_write_at == world->writes) return FAKE_FAILURE;
  auto* pipe = reinterpret_cast<FakePipeFile*>(file);
  std::fwrite(record, 1, static_cast<size_t>(length), pipe->shell);
  // The module hands over records without line ends; the line feed added here is what separates
  // them in the recorder's copy of its input.
  std::fputc('\n', pipe->shell);
  return 0;
}

int32_t fake_expand(const char* path, int32_t length, char** expanded, int32_t* expanded_len) {
  world->expanded_input.assign(path, static_cast<size_t>(length));
  if (world->fail_expand) return FAKE_FAILURE;
  std::string text = world->expanded_input;
  const std::string root_ref = "$QORROOT";
  // Just a leading $QORROOT is replaced, and the variable must be set by then, because getenv's
  // result goes straight into a string. Other paths come back unchanged.
  if (text.compare(0, root_ref.size(), root_ref) == 0) {
    text = std::string(std::getenv("QORROOT")) + text.substr(root_ref.size());
  }
  *expanded = static_cast<char*>(std::malloc(text.size() + 1));
  // The copy takes the terminating NUL along, while the length reported to the caller leaves it
  // out.
  std::memcpy(*expanded, text.c_str(), text.size() + 1);
  *expanded_len = static_cast<int32_t>(text.size());
  ++world->expansions_live;
  return 0;
}

int32_t fake_expand_free(char* expanded) {
  std::free(expanded);
  --world->expansions_live;
  return 0;
}

int32_t fake_convert(const char* src, int32_t n, char* dst, int32_t capacity, int32_t from,
                     int32_t target, int32_t) {
  EXPECT_EQ(from, -1);
  EXPECT_EQ(target, 12);
  // Like the host: a conversion it cannot make gives nothing, one that does not fit is cut.
  if (world->fail_convert) return 0;
  // Each input byte is written expansion times until the output is full. With expansion 10, "ab"
  // becomes ten a and ten b when 20 bytes are free; with room for 15 it stops after five b and
  // returns 15, so a result equal to the capacity may be a cut one.
  int32_t out = 0;
  for (int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < world->expansion; ++k) {
      if (out == capacity) return out;
      dst[out++] = src[i];
    }
  }
  return out;
}

// Its address stands for the token list and for the parsed options; the checks in fake_parse and
// fake_assign show that the module passes on the pointers it was given.
int list_token;
void* fake_list_create(void*) {
  if (world->fail_list) return nullptr;
  ++world->lists_made;
  return &list_token;
}
// The comma expression counts the call and then gives 0 as the status.
int32_t fake_list_free(void*) { return ++world->lists_freed, 0; }
int32_t fake_list_start(void*) { return 0; }
int32_t fake_list_push(void*, const char* token, int32_t length) {
  world->pushed_tokens.emplace_back(token, static_cast<size_t>(length));
  return 0;
}
int32_t fake_list_finish(void*, int32_t, int32_t, int32_t) { return 0; }
int32_t fake_parse(char*, void*, const char* device, int32_t mode, void* list, void** parsed) {
  // Device and assignment names are eight characters filled up with blanks, so comparisons take
  // exactly eight bytes and do not look for a terminator.
  EXPECT_EQ(std::string(device, 8), "PIPE    ");
  EXPECT_EQ(mode, 4);
  EXPECT_EQ(list, &list_token);
  *parsed = &list_token;
  return 0;
}

int32_t fake_assign(char* name, void*, const char* device, const char* text, int32_t text_len,
                    void* options) {
  // The name must come in blank. It is overwritten below with the assigned name, which fake_open
  // and fake_deassign then expect to receive.
  EXPECT_EQ(std::string(name, 8), "        ");
  EXPECT_EQ(std::string(device, 8), "PIPE    ");
  EXPECT_EQ(options, &list_token);
  // Stored before the failure check, so the command line can be examined even when the assignment
  // is refused.
  world->command.assign(text, static_cast<size_t>(text_len));
  // A negative status alone is a failure. Any other value counts as an assignment, which must be
  // given back, and is returned as it is.
  if (world->assign_status < 0) return world->assign_status;
  std::memcpy(name, "#P000001", 8);
  ++world->assigned;
  return world->assign_status;
}

int32_t fake_deassign(char* name, void*) {
  EXPECT_EQ(std::string(name, 8), "#P000001");
  ++world->deassigned;
  return 0;
}

int32_t fake_open(qor::HostFile** file, char* name, void*, qor::OpenBlock* block) {
  EXPECT_EQ(std::string(name, 8), "#P000001");
  // Copied rather than pointed to, so the test can look at the block after hxepipe has returned.
  world->block = *block;
  if (world->open_status < 0) return world->open_status;
  // popen starts /bin/sh -c with the command and connects the returned stream to its standard
  // input. A mailer that does not exist is not noticed here: the shell starts all the same, and
  // the error comes out as the exit status in fake_close.
  auto* pipe = new FakePipeFile{{&fake_write, nullptr}, popen(world->command.c_str(), "w")};
  if (pipe->shell == nullptr) {
    delete pipe;
    return FAKE_FAILURE;
  }
  ++world->opened;
  *file = &pipe->base;
  return 0;
}

int32_t fake_close(qor::HostFile* file) {
  auto* pipe = reinterpret_cast<FakePipeFile*>(file);
  // pclose waits for the shell to end, so the recorder's files are complete once the delivery
  // returns. Its exit status is the one sign that the mailer failed.
  int status = pclose(pipe->shell);
  delete pipe;
  ++world->closed;
  return status == 0 ? 0 : FAKE_FAILURE;
}

// A message as the access layer leaves it in the buffer: fields and body lines.
struct Message {
  // Options left out at the end are null, which means not given and differs from an empty text.
  // The texts are borrowed and must live until the message has been used; the body lines are held
  // by the object itself.
  Message(const char* to_text = nullptr, const char* cc_text = nullptr,
          const char* subject_text = nullptr, const char* type_text = nullptr,
          const char* attach_text = nullptr, const char* emailpw_text = nullptr,
          std::vector<std::string> body = {})
      : to(to_text), cc(cc_text), subject(subject_text), type(type_text), attach(attach_text),
        emailpw(emailpw_text), lines(std::move(body)) {}
  const char* to;
  const char* cc;
  const char* subject;
  const char* type;
  const char* attach;
  const char* emailpw;
  std::vector<std::string> lines;
};

class BufferedMessage {
 public:
  // Builds the structures hxepipe reads from copies owned by this object, so the pointer from
  // file() is good as long as the object lives.
  explicit BufferedMessage(const Message& m) {
    fields_ = {hold(m.to), hold(m.cc), hold(m.subject), hold(m.type), hold(m.attach),
               hold(m.emailpw)};
    buffer_.fields.to = fields_[0];
    buffer_.fields.cc = fields_[1];
    buffer_.fields.subject = fields_[2];
    buffer_.fields.type = fields_[3];
    buffer_.fields.attach = fields_[4];
    buffer_.fields.emailpw = fields_[5];
    // tail is the address of the link to fill next: first_line at the start, then the next field
    // of the line just added. Lines keep their order, and the first one needs no special case.
    qor::BodyLine** tail = &buffer_.first_line;
    for (const std::string& text : m.lines) {
      // The parentheses zero the block, so the next pointer of the last line is null and ends the
      // list.
      lines_.emplace_back(new char[text.size() + qor::BODY_LINE_OVERHEAD + 1]());
      auto* line = reinterpret_cast<qor::BodyLine*>(lines_.back().get());
      line->length = static_cast<int32_t>(text.size());
      std::memcpy(line->text, text.data(), text.size());
      *tail = line;
      tail = &line->next;
      buffer_.last_line = line;
      ++buffer_.line_count;
      if (line->length > buffer_.longest_line) buffer_.longest_line = line->length;
    }
    file_.buffer = &buffer_;
  }
  qor::EmailFile* file() { return &file_; }

 private:
  // A null text stays null, so an option not given remains distinguishable from an empty one. When
  // texts_ grows it moves the owning pointers and not the characters, so addresses returned
  // earlier stay valid.
  char* hold(const char* text) {
    if (text == nullptr) return nullptr;
    texts_.emplace_back(new char[std::strlen(text) + 1]);
    std::strcpy(texts_.back().get(), text);
    return texts_.back().get();
  }
  std::vector<std::unique_ptr<char[]>> texts_, lines_;
  std::vector<char*> fields_;
  qor::MessageBuffer buffer_{};
  qor::EmailFile file_{};
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The words the recorder received.
std::vector<std::string> recorded_words(const std::string& path) {
  // Reads the length, then that many bytes, then skips the line feed after them, so words may hold
  // line feeds themselves. For "3\na@x\n" the first line feed is at 1, the word is the 3 bytes
  // from 2, and the next length would start at 1 + 1 + 3 + 1 = 6, the end.
  std::string text = read_file(path);
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t length = std::stoul(text.substr(at, end - at));
    words.push_back(text.substr(end + 1, length));
    at = end + 1 + length + 1;
  }
  return words;
}

// Each test gets a host with the fakes installed, a fresh PipeWorld and its own folder. TearDown
// then checks that whatever was taken was given back, so tests of failure paths need not repeat
// those checks.
class MailerPipe : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    // An assignment or open that was refused is not counted, so these pairs must match after
    // failed deliveries as well as after good ones.
    EXPECT_EQ(world_.assigned, world_.deassigned);
    EXPECT_EQ(world_.opened, world_.closed);
    EXPECT_EQ(world_.lists_made, world_.lists_freed);
    EXPECT_EQ(world_.expansions_live, 0);
    // Has to come before the host is reset, since the host keeps the block counts.
    EXPECT_EQ(host().live_blocks(), baseline_blocks_);
    EXPECT_EQ(host().misreleases(), 0);
    host_.reset();
    world = nullptr;
    unsetenv("QOR_RECORD");
    unsetenv("QOR_RECORDER_EXIT");
    std::string cleanup = "rm -rf '" + dir_ + "'";
    if (!dir_.empty()) {
      EXPECT_EQ(std::system(cleanup.c_str()), 0);
    }
  }

  // A test may call this again to get a host with another configuration. The folder is kept, but
  // the counters start from zero, so the balances in TearDown cover what happened after the last
  // start.
  void start(qor::kit::HostConfig config) {
    host_.reset();
    host_ = std::make_unique<qor::test::ModuleHost>(config);
    world_ = PipeWorld{};
    world = &world_;
    qor::kit::Host& host = host_->host();
    install<slot::hx_expand_path>(host, &fake_expand);
    install<slot::hx_expand_path_free>(host, &fake_expand_free);
    install<slot::wzsxcvt>(host, &fake_convert);
    install<slot::xtrakcp>(host, &fake_list_create);
    install<slot::xtrakdp>(host, &fake_list_free);
    install<slot::xttpshi>(host, &fake_list_start);
    install<slot::xttpsh>(host, &fake_list_push);
    install<slot::xttknx>(host, &fake_list_finish);
    install<slot::yxrpars>(host, &fake_parse);
    install<slot::yxrasgn>(host, &fake_assign);
    install<slot::yxrdasg>(host, &fake_deassign);
    install<slot::yxropen>(host, &fake_open);
    install<slot::yxclose>(host, &fake_close);
    if (dir_.empty()) {
      char pattern[] = "/tmp/qor-hxepipe-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
    }
    record_ = dir_ + "/words";
    // The environment passes through popen's shell to the recorder, which learns from it where to
    // write.
    setenv("QOR_RECORD", record_.c_str(), 1);
    host.set_option("EMAILSYS", recorder());
    // Taken after the options are set, so that blocks belonging to the setup are not counted as
    // left behind by a delivery.
    baseline_blocks_ = host.live_blocks();  // the descriptor and its vector
  }

  qor::kit::Host& host() { return host_->host(); }
  static std::string recorder() { return qor::test::build_root() + "/tests/argv_recorder"; }

  Status deliver(const Message& message) {
    BufferedMessage buffered(message);
    // Without this, a delivery that never started the mailer would show the words of the one
    // before it.
    std::remove(record_.c_str());
    return qor::hxepipe(buffered.file(), qor::REQUEST_DELIVER);
  }

  std::vector<std::string> words() { return recorded_words(record_); }
  // The recorder rewrites this file at each run, and deliver() does not remove it, so it holds the
  // input of the last mailer that ran.
  std::string body() { return read_file(record_ + ".in"); }

  std::unique_ptr<qor::test::ModuleHost> host_;
  PipeWorld world_;
  std::string dir_, record_;
  int64_t baseline_blocks_ = 0;
};

struct CommandCase {
  const char* what;
  Message message;
  // In order: the subject in base64, To, CC, type, character set label, attachments. A missing
  // option still gives an empty word, so the positions never shift; a missing subject gives a lone
  // line feed.
  std::vector<std::string> expected;  // the six words
};

TEST_F(MailerPipe, SixWordsReachTheMailerAsTheMessageHasThem) {
  // Base64 turns 3 bytes into 4 characters and the lines break after 76, so the first line takes
  // 57 of the 100 bytes (19 groups) and the second the other 43 (14 groups and "eA==").
  const std::string long_subject(100, 'x');
  const std::vector<CommandCase> cases = {
      {"no subject, no cc, type or attach", {"'a@example.com'"},
       {"\n", "a@example.com", "", "", "", ""}},
      {"plain subject", {"a@x", nullptr, "Hello"}, {"SGVsbG8=\n", "a@x", "", "", "", ""}},
      {"long subject has its line feeds",
       {"a@x", nullptr, long_subject.c_str()},
       {"eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
        "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==\n",
        "a@x", "", "", "", ""}},
      {"list of quoted addresses loses only its parentheses",
       {"('alpha@x' \"beta@y\")", "(  'c@z'  ) "},
       {"\n", "'alpha@x' \"beta@y\"", "  'c@z'", "", "", ""}},
      {"quoted values with trailing blanks lose blanks and quotes",
       {"  'a@x'   ", "\"c@z\"    "}, {"\n", "a@x", "c@z", "", "", ""}},
      {"inner blanks inside the quotes stay", {"'  a@x  '"}, {"\n", "  a@x  ", "", "", "", ""}},
      {"display name and an apostrophe",
       {"'Pat O'Brien <pob@x>'", "Ann <a@y>"},
       {"\n", "Pat O'Brien <pob@x>", "Ann <a@y>", "", "", ""}},
      {"a doubled quote of the enclosing kind becomes one",
       {"'O''Brien <o''b@x>'", "\"o''b@y\""}, {"\n", "O'Brien <o'b@x>", "o''b@y", "", "", ""}},
      {"a list keeps its doubled quotes for the mailer to read",
       {"('o''brien@x' 'c@z') "}, {"\n", "'o''brien@x' 'c@z'", "", "", "", ""}},
      {"type and a single quoted attachment are unquoted",
       {"a@x", nullptr, nullptr, "'text/html'", "'my report.pdf'"},
       {"\n", "a@x", "", "text/html", "", "my report.pdf"}},
      {"doubled quotes inside a quoted attachment become one",
       {"a@x", nullptr, nullptr, nullptr, "'it''s.txt'"}, {"\n", "a@x", "", "", "", "it's.txt"}},
      {"an attachment list keeps its inner quotes",
       {"a@x", nullptr, nullptr, nullptr, "('a.txt' NAME='b' 'c d.csv') "},
       {"\n", "a@x", "", "", "", "'a.txt' NAME='b' 'c d.csv'"}},
      {"a quoted text without its closing quote loses nothing",
       {"a@x", nullptr, nullptr, "'text/plain", "\"odd.txt"},
       {"\n", "a@x", "", "'text/plain", "", "\"odd.txt"}},
      {"the password never reaches the mailer",
       {"a@x", nullptr, "S", nullptr, nullptr, "hunter2"}, {"Uw==\n", "a@x", "", "", "", ""}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(deliver(c.message), 0);
    EXPECT_EQ(words(), c.expected);
    // The words alone would not show a password placed elsewhere on the command line, so the whole
    // text handed to the assignment is searched.
    EXPECT_EQ(world_.command.find("hunter2"), std::string::npos);
  }
}

TEST_F(MailerPipe, HostileValuesArriveUnchangedAndUninterpreted) {
  // A file that must never appear. Several values would create it with touch if the shell expanded
  // or ran any part of them.
  const std::string trap = dir_ + "/trap";
  const std::string run_trap = "$(touch " + trap + ")";
  const std::string tick_trap = "`touch " + trap + "`";
  const std::vector<std::string> hostile = {
      "O'Brien <ob@x>",  "say \"hi\"",  "$HOME",       run_trap,        tick_trap,
      "a; touch " + trap, "a | cat",    "a && b & c",  "back\\slash\\", "*",
      "?[a-z]*",          "-n",         "--help",      "-",             "line\nbreak\n",
      "'''",              "\"'\"'\"",   "${IFS}x",     "!$ !! ~root",   "tab\there",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    Message message{value.c_str(), value.c_str(), value.c_str(), value.c_str(), value.c_str()};
    // A subject may not hold a line end at all (SubjectsWithControlCharactersNeverReachTheMailer).
    if (value.find('\n') != std::string::npos) message.subject = "subject";
    if (value[0] == '\'' || value[0] == '"') {
      // A value that begins with a quote is written quoted (inner quotes doubled), as a user
      // writes it in an option; TYPE and ATTACH are unquoted once before they become words.
      std::string quoted = "\"";
      // Doubles each inner double quote. The value "'"'" becomes """'""'""", and taking off the
      // outer pair and halving the doubled quotes gives the value back.
      for (char ch : value) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += "\"";
      message = Message{"a@x", nullptr, nullptr, quoted.c_str(), quoted.c_str()};
      ASSERT_EQ(deliver(message), 0);
      std::vector<std::string> got = words();
      ASSERT_EQ(got.size(), 6u);
      EXPECT_EQ(got[3], value);
      EXPECT_EQ(got[5], value);
    } else {
      ASSERT_EQ(deliver(message), 0);
      std::vector<std::string> got = words();
      ASSERT_EQ(got.size(), 6u);
      // Word 1 is the subject in base64 and word 5 the character set label, so neither can equal
      // the value.
      for (size_t i : {1, 2, 3, 5}) EXPECT_EQ(got[i], value) << "word " << i + 1;
    }
    // stat returns 0 when the file exists, so any other result means the touch did not run.
    struct stat info;
    EXPECT_NE(stat(trap.c_str(), &info), 0) << "the shell ran part of a value";
  }
}

TEST_F(MailerPipe, SubjectsWithControlCharactersNeverReachTheMailer) {
  for (const char* subject : {"x\r\nBcc: evil@x.example", "line\n", "bell\a", "\x1b[31mred"}) {
    SCOPED_TRACE(subject);
    // Nothing has been opened or closed before this loop, so the reset does not upset the balance
    // checked in TearDown.
    world_.opened = 0;
    EXPECT_EQ(deliver(Message{"a@x", nullptr, subject}), qor::RC_BADVALUE);
    EXPECT_EQ(world_.opened, 0);
    // The list is compared whole: it holds this one name even after the fourth refusal.
    EXPECT_EQ(host().inserts(), std::vector<std::string>{"SUBJECT"});
  }
  // The tab is the control character a subject may hold.
  EXPECT_EQ(deliver(Message{"a@x", nullptr, "tab\tis fine"}), 0);
}

TEST_F(MailerPipe, DoubleByteSessionPassesAnEncodedWordAndItsLabel) {
  // Codes 1 to 4 give a subject in the form prefix, base64, "?=" without a line feed, and the bare
  // name of the set as word 5. Code 5 falls back to plain base64 with a line feed and an empty
  // label.
  const struct {
    int code;
    const char* prefix;
    const char* label;
  } sets[] = {{1, "=?ISO-2022-JP?B?", "ISO-2022-JP"},
              {2, "=?ISO-2022-KS?B?", "ISO-2022-KS"},
              {3, "=?ISO-2022-CN?B?", "ISO-2022-CN"},
              {4, "=?ISO-2022-CN-EXT?B?", "ISO-2022-CN-EXT"},
              {5, "", ""}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.code);
    qor::kit::HostConfig config;
    config.double_byte_code = set.code;
    config.multibyte_language = true;
    // The code belongs to the host's configuration, so each set needs a new host.
    start(config);
    // The six bytes make two full base64 groups, "5pel" and "5pys", so there is no padding.
    ASSERT_EQ(deliver({"a@x", nullptr, "\xE6\x97\xA5\xE6\x9C\xAC"}), 0);  // two characters
    std::vector<std::string> got = words();
    ASSERT_EQ(got.size(), 6u);
    std::string expected = set.code <= 4 ? std::string(set.prefix) + "5pel5pys?=" : "5pel5pys\n";
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[4], set.label);
  }
}

TEST_F(MailerPipe, BodyLinesAreRecordsAndTheOpenBlockIsSized) {
  ASSERT_EQ(deliver({"a@x", nullptr, nullptr, nullptr, nullptr, nullptr,
                     {"first line", "", "  indented", "last"}}),
            0);
  EXPECT_EQ(body(), "first line\n\n  indented\nlast\n");
  EXPECT_EQ(world_.block.open_flags, 0x1012);
  EXPECT_EQ(world_.block.record_format, 1);
  // The longest lines, "first line" and "  indented", have 10 bytes and the record length is three
  // times that. The single "x" further down gives 3 in the same way.
  EXPECT_EQ(world_.block.record_length, 30);
  EXPECT_EQ(world_.block.file_bag, nullptr);
  EXPECT_EQ(world_.pushed_tokens, std::vector<std::string>{"TRAPRC"});

  // Built by hand because deliver() leaves no chance to change the file: flags and a record format
  // set by the caller must reach the open block in place of the defaults 0x1012 and 1.
  BufferedMessage message({"a@x", nullptr, nullptr, nullptr, nullptr, nullptr, {"x"}});
  message.file()->open_flags = 0x42;
  message.file()->recfm = 2;
  ASSERT_EQ(qor::hxepipe(message.file(), qor::REQUEST_DELIVER), 0);
  EXPECT_EQ(world_.block.open_flags, 0x42);
  EXPECT_EQ(world_.block.record_format, 2);
  EXPECT_EQ(world_.block.record_length, 3);
}

TEST_F(MailerPipe, MailerPathFromTheOptionOrTheDefault) {
  host().clear_option("EMAILSYS");
  // The blank in the folder name would split the path in two if the expanded path were not quoted
  // on the command line.
  const std::string root = dir_ + "/root with blank";
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/utilities/bin' && cp '" + recorder() + "' '" +
                         root + "/utilities/bin/qormailer'")
                            .c_str()),
            0);
  // The destructor puts the variable back even when an ASSERT leaves the test early. A variable
  // that was unset is removed again, not set to an empty text.
  struct RootOverride {
    std::string saved;
    bool was_set;
    explicit RootOverride(const std::string& root) {
      const char* value = std::getenv("QORROOT");
      was_set = value != nullptr;
      if (was_set) saved = value;
      setenv("QORROOT", root.c_str(), 1);
    }
    ~RootOverride() {
      if (was_set) {
        setenv("QORROOT", saved.c_str(), 1);
      } else {
        unsetenv("QORROOT");
      }
    }
  } root_override(root);
  ASSERT_EQ(deliver({"a@x"}), 0);
  EXPECT_EQ(world_.expanded_input, "$QORROOT/utilities/bin/qormailer");
  EXPECT_EQ(words().size(), 6u);

  // Quote characters at the ends of the option are blanked and the blanks do not count.
  host().set_option("EMAILSYS", "'" + recorder() + "\"");
  ASSERT_EQ(deliver({"a@x"}), 0);
  EXPECT_EQ(world_.expanded_input, recorder());
  EXPECT_EQ(words().size(), 6u);

  // An empty option counts as none and leads to the default path. QORROOT still points to the
  // test's folder here, as root_override lives to the end of the test.
  host().set_option("EMAILSYS", "");
  ASSERT_EQ(deliver({"a@x"}), 0);
  EXPECT_EQ(world_.expanded_input, "$QORROOT/utilities/bin/qormailer");
}

// EMAILSYS may carry arguments: its words, split as the shell splits them, reach the mailer
// before the six words, each exactly as written and none of it run by the shell.
TEST_F(MailerPipe, MailerArgumentsAreWordsOfTheirOwn) {
  // The recorder's path is the first word of each value and names the mailer, so it is not among
  // the expected arguments. Values that hold $(touch ...), backquotes or ";touch" would leave this
  // file behind if the shell ran them.
  const std::string trap = dir_ + "/trap";
  struct Case {
    std::string value;
    // In the row with 'two words' each word has quotes of its own, and they must survive: blanking
    // the outermost two would leave the quotes paired the wrong way round and split that argument.
    std::vector<std::string> arguments;  // the words before the six
  } cases[] = {
      {recorder() + " -v", {"-v"}},
      {"'" + recorder() + " -v -x'", {"-v", "-x"}},  // quoted as a whole: end quotes blanked
      {"'" + recorder() + "' '-t' 'two words'", {"-t", "two words"}},
      {recorder() + " a\\ b \"q\\\"x\" ''", {"a b", "q\"x", ""}},
      {recorder() + " ';' '|' '&&' '>'" + trap, {";", "|", "&&", ">" + trap}},
      {recorder() + " $(touch " + trap + ") `touch " + trap + "` ;touch " + trap,
       {"$(touch", trap + ")", "`touch", trap + "`", ";touch", trap}},
      {recorder() + "\t-v\n-w", {"-v", "-w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    host().set_option("EMAILSYS", c.value);
    ASSERT_EQ(deliver({"a@x", nullptr, "S"}), 0);
    std::vector<std::string> got = words();
    ASSERT_EQ(got.size(), c.arguments.size() + 6);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.arguments.size()), c.arguments);
    // The usual words follow the arguments, so with "-v -x" the subject is at index 2 and the To
    // address at index 3.
    EXPECT_EQ(got[c.arguments.size()], "Uw==\n");
    EXPECT_EQ(got[c.arguments.size() + 1], "a@x");
    struct stat info;
    EXPECT_NE(stat(trap.c_str(), &info), 0) << "the shell ran part of the option";
  }
  // A quote left open, a backslash at the end, or no word at all: no mailer can be named.
  for (const std::string& value : {recorder() + " 'open", recorder() + " \"open",
                                   recorder() + " \\", std::string("   "), std::string("''")}) {
    SCOPED_TRACE(value);
    host().set_option("EMAILSYS", value);
    // Blanks or an empty pair of quotes are refused, unlike the fully empty option, which selects
    // the default mailer.
    EXPECT_EQ(deliver({"a@x"}), qor::RC_EMAILSYS);
  }
}

// The splitter undoes quotes and backslashes but expands nothing: $HOME, * and ~ come out as
// written, and operators such as ; and | are ordinary characters.
TEST(ShellWords, SplitAsTheShellSplitsBeforeExpansion) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"'single $x \\ \"'", {"single $x \\ \""}},
      {"\"dq \\$ \\` \\\" \\\\ \\n 'x'\"", {"dq $ ` \" \\ \\n 'x'"}},
      {"a\\ b c\\\\d \\'e", {"a b", "c\\d", "'e"}},
      {"ab'cd'\"ef\"g", {"abcdefg"}},
      {"line\\\ncontinued \"in\\\nquotes\"", {"linecontinued", "inquotes"}},
      {"'' \"\"", {"", ""}},
      {"$HOME ${X} ; | & > * # ~", {"$HOME", "${X}", ";", "|", "&", ">", "*", "#", "~"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The words are written one after the other, each with its NUL, and never need more than the
    // text's length plus one: "a b" takes 4 bytes. The filler is not NUL, so a terminator that was
    // not written makes the word run on and the comparison fail.
    std::vector<char> out(c.text.size() + 1, '\x7f');
    // A count the splitter forgot to set stays negative, and the loop below then finds no words.
    int32_t count = -1;
    ASSERT_EQ(qor::split_shell_words(c.text.data(), static_cast<int32_t>(c.text.size()), out.data(),
                                     &count),
              qor::RC_OK);
    std::vector<std::string> got;
    const char* at = out.data();
    for (int32_t i = 0; i < count; ++i) {
      got.emplace_back(at);
      // Steps over the word and its NUL; an empty word still moves on by one byte.
      at += got.back().size() + 1;
    }
    EXPECT_EQ(got, c.words);
  }
  // In the third text the backslash protects the second quote, so the first is never closed; the
  // fourth ends in a backslash with nothing after it to protect.
  for (const std::string text : {"'open", "\"open", "\"a\\\"", "end\\"}) {
    SCOPED_TRACE(text);
    std::vector<char> out(text.size() + 1);
    int32_t count = 0;
    EXPECT_EQ(qor::split_shell_words(text.data(), static_cast<int32_t>(text.size()), out.data(), &count),
              qor::RC_EMAILSYS);
  }
}

TEST_F(MailerPipe, FailuresReturnTheirStatusAndGiveEverythingBack) {
  // The recorder exits with 3 after it has read its input, pclose reports that, fake_close turns
  // it into a failure, and hxepipe must answer with its own status for a failed mailer.
  setenv("QOR_RECORDER_EXIT", "3", 1);
  EXPECT_EQ(deliver({"a@x", nullptr, nullptr, nullptr, nullptr, nullptr, {"body"}}),
            qor::RC_MAILER);
  EXPECT_EQ(body(), "body\n");  // the mailer had the whole message before it failed
  unsetenv("QOR_RECORDER_EXIT");

  // When the path cannot be expanded or the token list cannot be made, the host gives no status to
  // pass on, or one that is replaced; both end in RC_EMAILSYS.
  world_.fail_expand = true;
  EXPECT_EQ(deliver({"a@x"}), qor::RC_EMAILSYS);
  world_.fail_expand = false;

  world_.fail_list = true;
  EXPECT_EQ(deliver({"a@x"}), qor::RC_EMAILSYS);
  world_.fail_list = false;

  // From the assignment on, the host's status reaches the caller unchanged.
  world_.assign_status = static_cast<Status>(0x80001234u);
  EXPECT_EQ(deliver({"a@x"}), world_.assign_status);
  world_.assign_status = 0;

  // The assignment has already succeeded at this point, so TearDown's balance also shows that it
  // was undone after the failed open.
  world_.open_status = static_cast<Status>(0x80004321u);
  EXPECT_EQ(deliver({"a@x"}), world_.open_status);
  world_.open_status = 0;

  // Earlier deliveries have already counted writes. From 0, the second write is the line "two", so
  // the failure comes in mid-message with the pipe open, which must still be closed.
  world_.writes = 0;
  world_.fail_write_at = 2;
  EXPECT_EQ(deliver({"a@x", nullptr, nullptr, nullptr, nullptr, nullptr, {"one", "two", "3"}}),
            FAKE_FAILURE);
  world_.fail_write_at = 0;
}

TEST_F(MailerPipe, ConversionsThatGrowGetRoomAndOnesThatFailStopBeforeTheMailer) {
  qor::kit::HostConfig config;
  config.session_encoding = 1;
  start(config);
  // Ten bytes for every byte: more than the first room, still converted whole.
  world_.expansion = 10;
  ASSERT_EQ(deliver({"a@x", nullptr, "ab", nullptr, nullptr, nullptr, {"xyz", ""}}), 0);
  EXPECT_EQ(body(), std::string(10, 'x') + std::string(10, 'y') + std::string(10, 'z') + "\n\n");
  // The subject is converted before it is encoded: "ab" grows to 20 bytes, which make 28 base64
  // characters.
  EXPECT_EQ(words()[0], "YWFhYWFhYWFhYWJiYmJiYmJiYmI=\n");  // ten a, ten b
  // The length follows the converted text: "xyz" has become 30 bytes, while three times its 3
  // original bytes would be 9.
  EXPECT_EQ(world_.block.record_length, 30);

  // Twenty bytes for every byte, and a conversion that gives nothing: refused, never cut, and
  // the mailer is not started.
  for (int expansion : {20, 0}) {
    SCOPED_TRACE(expansion);
    // The 0 in the list is just a marker for the failing conversion; the factor itself stays 1,
    // and fail_convert makes the result empty.
    world_.expansion = expansion == 0 ? 1 : expansion;
    world_.fail_convert = expansion == 0;
    int opened_before = world_.opened;
    // Body and subject are refused in separate deliveries, so neither refusal can hide a missing
    // one in the other.
    EXPECT_EQ(deliver({"a@x", nullptr, nullptr, nullptr, nullptr, nullptr, {"line"}}),
              qor::RC_BADVALUE);
    EXPECT_EQ(deliver({"a@x", nullptr, "subject"}), qor::RC_BADVALUE);
    EXPECT_EQ(world_.opened, opened_before);
  }
}

TEST_F(MailerPipe, EveryAllocationFailureIsNoMemoryWithNothingLeft) {
  // Every allocation happens before the mailer starts: one that failed later would end the
  // mailer's input early and have it deliver the message cut short.
  const Message message{"('a@x' 'b@y')", "c@z", "Subject", "text/plain", "'f.txt'", nullptr,
                        {"a", "one", "", "two"}};
  // Fails the first allocation of a delivery, then the second of the next, and so on. If a
  // delivery makes k of them, rounds 1 to k must return RC_NOMEM and round k + 1 succeeds and ends
  // the loop.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Stops the test if deliveries never come to succeed.
    ASSERT_LT(n, 50u);
    int opened_before = world_.opened;
    // The clock counts allocations over the whole life of the host, so the one to fail is given as
    // the count so far plus n.
    host().clock().fail_at = host().clock().allocations + n;
    Status status = deliver(message);
    host().clock().fail_at = 0;
    EXPECT_EQ(host().live_blocks(), baseline_blocks_);
    if (status == 0) break;
    EXPECT_EQ(status, qor::RC_NOMEM);
    EXPECT_EQ(world_.opened, opened_before) << "the mailer started and then lost its input";
  }
}

// The word is wrapped in single quotes, inside which the shell expands nothing. A single quote in
// the text closes the word, adds the quote in double quotes and opens it again: it's becomes
// 'it'"'"'s'. A leading parenthesis goes, as do closing ones and blanks at the end, so "(a b) ) "
// gives 'a b'.
TEST(QuoteWord, ShapesOfTheWord) {
  const struct {
    const char* text;
    const char* word;
  } cases[] = {
      {nullptr, "''"},
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"(a b) ) ", "'a b'"},
      {"(", "''"},
      {"'q''d'", "'q'\"'\"'d'"},
      {"\"a\"\"b\"", "'a\"b'"},
      {"'", "''\"'\"''"},
  };
  for (const auto& c : cases) {
    char out[64] = {};
    int32_t n = qor::quoteword(out, c.text);
    // The comparison uses the returned length, which is what a caller needs to append the next
    // word; a terminator is not relied on.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.word) << (c.text ? c.text : "null");
  }
}

// A null text gives two quote characters, while an empty one gives an empty result. With '''' the
// outer pair goes and the doubled quote left inside becomes a single one; a lone quote has no
// partner and stays.
TEST(StripQuotes, BlanksAndOnePairOfQuotes) {
  const struct {
    const char* text;
    const char* stripped;
  } cases[] = {
      {nullptr, "''"}, {"", ""},           {"   ", ""},         {" 'a' ", "a"},
      {"'a\"", "a"},   {"''", ""},         {"'", "'"},         {"\"'a'\"", "'a'"},
      {"a b ", "a b"}, {"'a' 'b'", "a' 'b"}, {"(x) ", "(x)"},
      // Inside a pair of one kind, that quote doubled stands for one; the other kind and a
      // mixed pair leave the inside as written.
      {" 'o''brien@b.example'  ", "o'brien@b.example"},
      {"\"Say \"\"hi\"\" <a@b>\"", "Say \"hi\" <a@b>"},
      {"\"o''b\"", "o''b"},
      {"'a''b\"", "a''b"},
      {"''''", "'"},
      {"'a'''", "a'"},
      {"'a''''b'", "a''b"},
      {"o''b", "o''b"},
  };
  for (const auto& c : cases) {
    char out[64];
    // With the buffer full of Z, a result without its terminating NUL would run on into the filler
    // and fail the comparison.
    std::memset(out, 'Z', sizeof out);
    qor::stripquotes(out, c.text);
    EXPECT_STREQ(out, c.stripped) << (c.text ? c.text : "null");
  }
}

}  // namespace
