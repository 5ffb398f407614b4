// The external-mailer transport of the Unix host.
//
// hxepipe builds one command line (the mailer path, then six shell words: the encoded subject,
// TO, CC, TYPE, the character-set label and ATTACH), has the host run it through a PIPE
// reference with TRAPRC, and writes the body lines to it as records in the protocol encoding.
// quoteword makes one word that the shell takes literally, stripquotes takes the blanks and one
// pair of enclosing quotes off an address field (a doubled quote of the pair's kind inside
// becomes one), ttrack builds the option list of the pipe.
//
// Errors are returned as statuses (RC_EMAILSYS, RC_MAILER, RC_NOMEM, RC_BADVALUE for a text the
// host cannot convert whole, or the host's own); nothing is logged here. Every block, option list
// and reference obtained is given back on every path. The password field never reaches the
// command line: only the six fields above are passed. The mailer text of EMAILSYS may carry
// arguments: it is split into words as a POSIX shell splits them (quotes and backslashes, no
// expansion; shell_words.cpp), each word has its variables expanded by the host, and each is
// quoted again, so that no byte of the option or of a variable's value can start another command.
#include "unix/hxemail.h"

#include "unix/shell_words.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char DEFAULT_MAILER[] = "$QORROOT/utilities/bin/qormailer";
constexpr int32_t MAILER_PATH_ROOM = 1024;
constexpr int32_t PROTOCOL_TARGET = 12;
constexpr int32_t SESSION_SOURCE = -1;
constexpr int32_t PIPE_DEFAULT_OPEN_FLAGS = 0x1012;
constexpr int32_t PIPE_PARSE_MODE = 4;
constexpr char PIPE_DEVICE[9] = "PIPE    ";
constexpr char TRAPRC[] = "TRAPRC";

// Conversions get three times the text's length; the rare text that needs more (a single-byte
// character that maps to several code points) is tried once more with room for eight times.
constexpr int64_t CONVERSION_FACTOR = 3;
constexpr int64_t CONVERSION_RETRY_FACTOR = 8;
constexpr int64_t LARGEST_BLOCK = 0x7FFFFF00;
constexpr int64_t LONGEST_CHARACTER = 4;  // bytes of one character in the protocol encoding

// The room of the first conversion of a text: three times its length, and a few bytes more so
// that a short text that converts whole is never mistaken for one the host had to cut.
constexpr int64_t first_conversion_room(int64_t n) { return CONVERSION_FACTOR * n + 4 * LONGEST_CHARACTER; }

struct DoubleByteSet {
  const char* prefix;
  const char* label;
};

// Indexed by the double-byte language code minus one.
constexpr DoubleByteSet DOUBLE_BYTE_SETS[] = {
    {"=?ISO-2022-JP?B?", "ISO-2022-JP"},
    {"=?ISO-2022-KS?B?", "ISO-2022-KS"},
    {"=?ISO-2022-CN?B?", "ISO-2022-CN"},
    {"=?ISO-2022-CN-EXT?B?", "ISO-2022-CN-EXT"},
};

const DoubleByteSet* session_double_byte_set() {
  const LanguageDescriptor* language = v_global_gcb_anchor->language;
  if (language == nullptr) return nullptr;
  int32_t code = language->double_byte_code;
  if (code < 1 || code > 4) return nullptr;
  return &DOUBLE_BYTE_SETS[code - 1];
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

int32_t text_length(const char* text) { return text == nullptr ? 0 : wzstlen(text); }

// Writes the bytes as one single-quoted shell word: every single quote inside becomes the
// closing quote, a double-quoted single quote and an opening quote. Returns the bytes written.
int32_t quote_literal(char* destination, const char* text, int32_t n) {
  int32_t out = 0;
  destination[out++] = '\'';
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == '\'') {
      copy_bytes(destination + out, "'\"'\"'", 5);
      out += 5;
    } else {
      destination[out++] = text[i];
    }
  }
  destination[out++] = '\'';
  return out;
}

// Room quoteword needs at most for a text of n bytes.
int64_t word_room(int64_t n) { return 2 + 5 * n; }

// One block of the pool (flags 4: the caller fills it), given back when the owner goes.
class PoolBlock {
 public:
  PoolBlock() = default;
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  ~PoolBlock() { release(); }
  bool allocate(int64_t size) {
    release();
    if (size <= 0 || size > LARGEST_BLOCK) return false;
    block_ = pool_alloc(static_cast<uint32_t>(size), ALLOC_FILLED);
    size_ = block_ != nullptr ? static_cast<int32_t>(size) : 0;
    return block_ != nullptr;
  }
  void release() {
    if (block_ != nullptr) pool_free(block_);
    block_ = nullptr;
    size_ = 0;
  }
  char* chars() const { return static_cast<char*>(block_); }
  int32_t size() const { return size_; }
  // Gives this block back and takes the other's in its place.
  void take(PoolBlock& other) {
    release();
    block_ = other.block_;
    size_ = other.size_;
    other.block_ = nullptr;
    other.size_ = 0;
  }

 private:
  void* block_ = nullptr;
  int32_t size_ = 0;
};

// The conversion buffer of one delivery; it grows when a text needs more room.
class Scratch {
 public:
  char* data() const { return block_.chars(); }
  bool reserve(int64_t size) { return size <= block_.size() || block_.allocate(size); }

 private:
  PoolBlock block_;
};

// Converts n bytes of the session encoding to the protocol encoding into the scratch block.
// The host cuts a conversion that does not fit, so a result that comes within one character of
// the room may have been cut: it is converted again with more room, and a text that still fills
// that is refused rather than sent short. A text that converts to nothing could not be converted.
Status convert_to_protocol(const char* text, int32_t n, Scratch& scratch, int32_t* converted) {
  *converted = 0;
  if (n <= 0) return scratch.reserve(16) ? RC_OK : RC_NOMEM;
  const int64_t rooms[] = {first_conversion_room(n), CONVERSION_RETRY_FACTOR * n + 16};
  for (int64_t room : rooms) {
    if (!scratch.reserve(room)) return RC_NOMEM;
    int32_t count = host::wzsxcvt(text, n, scratch.data(), static_cast<int32_t>(room),
                                  SESSION_SOURCE, PROTOCOL_TARGET, 0);
    if (count < 0) return count < -1 ? count : RC_BADVALUE;
    if (count == 0) return RC_BADVALUE;
    if (count <= room - LONGEST_CHARACTER) {
      *converted = count;
      return RC_OK;
    }
  }
  return RC_BADVALUE;
}

// The command line under construction in one pool block sized for its worst case.
class CommandLine {
 public:
  bool allocate(int64_t room) { return block_.allocate(room); }
  void release() { block_.release(); }
  const char* text() const { return block_.chars(); }
  int32_t length() const { return length_; }
  void add_text(const char* text, int32_t n) {
    copy_bytes(block_.chars() + length_, text, static_cast<size_t>(n));
    length_ += n;
  }
  void add_word(const char* text) {
    block_.chars()[length_++] = ' ';
    length_ += quoteword(block_.chars() + length_, text);
  }

 private:
  PoolBlock block_;
  int32_t length_ = 0;
};

// Owns the expansion of a path made by the host.
class ExpandedPath {
 public:
  ExpandedPath() = default;
  ExpandedPath(const ExpandedPath&) = delete;
  ExpandedPath& operator=(const ExpandedPath&) = delete;
  ~ExpandedPath() {
    if (text != nullptr) host::hx_expand_path_free(text);
  }
  char* text = nullptr;
  int32_t length = 0;
};

// The mailer text as the system option EMAILSYS gives it, else the default path. `text` has
// MAILER_PATH_ROOM bytes.
int32_t read_mailer_text(char* path) {
  char* text = path;
  int32_t length = MAILER_PATH_ROOM;
  Status status = host::yyrcgef("EMAILSYS", 8, 0, 0, 0, &text, &length, 0, 0);
  if (status != 0 || length <= 0 || length > MAILER_PATH_ROOM) {
    length = static_cast<int32_t>(sizeof DEFAULT_MAILER - 1);
    copy_bytes(path, DEFAULT_MAILER, static_cast<size_t>(length));
    return length;
  }
  if (text != path) copy_bytes(path, text, static_cast<size_t>(length));
  return length;
}

// Whether the whole text is one quoted string: it opens with a quote whose closing quote is its
// last byte.
bool quoted_as_a_whole(const char* text, int32_t length) {
  if (length < 2 || !is_quote(text[0]) || text[length - 1] != text[0]) return false;
  for (int32_t i = 1; i < length - 1; ++i) {
    if (text[0] == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == text[0]) return false;
  }
  return true;
}

// The words of the mailer text. A value quoted as a whole ('/usr/lib/mailer -v', as a statement
// stores it) has its end quotes blanked first, as the option has always been read; a value
// whose quotes are its words' own ('/opt/my mailer' -v) is split as written; and one that does
// not split as written has a quote at either end blanked and is tried once more. `words` has
// MAILER_PATH_ROOM + 1 bytes.
Status mailer_words(const char* value, int32_t length, char* words, int32_t* count) {
  if (!quoted_as_a_whole(value, length) &&
      split_shell_words(value, length, words, count) == RC_OK) {
    return RC_OK;
  }
  char blanked[MAILER_PATH_ROOM];
  copy_bytes(blanked, value, static_cast<size_t>(length));
  if (is_quote(blanked[0])) blanked[0] = ' ';
  if (is_quote(blanked[length - 1])) blanked[length - 1] = ' ';
  return split_shell_words(blanked, length, words, count);
}

// The mailer and its arguments as shell words, each expanded by the host and quoted, separated
// by blanks, into `program` (a block of the pool that grows as needed).
Status build_program_words(PoolBlock& program, int32_t* program_len) {
  char value[MAILER_PATH_ROOM];
  int32_t value_len = read_mailer_text(value);
  char words[MAILER_PATH_ROOM + 1];
  int32_t count = 0;
  if (mailer_words(value, value_len, words, &count) != RC_OK || count == 0) return RC_EMAILSYS;
  *program_len = 0;
  const char* word = words;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t word_len = wzstlen(word);
    ExpandedPath expanded;
    if (host::hx_expand_path(word, word_len, &expanded.text, &expanded.length) != 0 ||
        expanded.text == nullptr || expanded.length < 0) {
      return RC_EMAILSYS;
    }
    // The program itself must name something; an argument may be empty.
    if (i == 0 && expanded.length == 0) return RC_EMAILSYS;
    const int64_t needed = *program_len + 1 + word_room(expanded.length);
    if (needed > program.size()) {
      PoolBlock larger;
      if (!larger.allocate(needed + MAILER_PATH_ROOM)) return RC_NOMEM;
      if (*program_len > 0) {
        copy_bytes(larger.chars(), program.chars(), static_cast<size_t>(*program_len));
      }
      program.take(larger);
    }
    if (i > 0) program.chars()[(*program_len)++] = ' ';
    *program_len += quote_literal(program.chars() + *program_len, expanded.text, expanded.length);
    word += word_len + 1;
  }
  return RC_OK;
}

// The encoded subject as a terminated word text: the Base64 of the converted subject with its
// line feeds, and in a double-byte session the encoded-word prefix and "?=" in place of the
// final line feed. `word` receives a pool block that the caller owns.
Status encode_subject(const char* subject, Scratch& scratch, PoolBlock& word) {
  int32_t converted = 0;
  Status status = convert_to_protocol(subject, text_length(subject), scratch, &converted);
  if (status != RC_OK) return status;
  const DoubleByteSet* set = session_double_byte_set();
  const int64_t groups = 4 * ((static_cast<int64_t>(converted) + 2) / 3);
  const int64_t base64_room = groups + groups / 76 + 2;
  const int64_t prefix_len = set == nullptr ? 0 : wzstlen(set->prefix);
  const int64_t room = prefix_len + base64_room + 2;
  if (!word.allocate(room)) return RC_NOMEM;
  char* out = word.chars();
  copy_bytes(out, set == nullptr ? "" : set->prefix, static_cast<size_t>(prefix_len));
  int32_t base64_len = 0;
  if (encode_base64(reinterpret_cast<const unsigned char*>(scratch.data()), converted,
                    out + prefix_len, static_cast<int32_t>(base64_room), &base64_len, 1) != 0) {
    return RC_NOMEM;
  }
  if (set != nullptr) {
    // "?=" replaces the final line feed.
    char* end = out + prefix_len + base64_len - 1;
    end[0] = '?';
    end[1] = '=';
    end[2] = '\0';
  }
  return RC_OK;
}

// The owner of one assigned (and perhaps opened) PIPE reference.
class PipeReference {
 public:
  PipeReference() { copy_bytes(name_, _B_ten, 8); }
  PipeReference(const PipeReference&) = delete;
  PipeReference& operator=(const PipeReference&) = delete;
  ~PipeReference() {
    close();
    deassign();
  }
  char* name() { return name_; }
  Status assign(const CommandLine& command, void* options) {
    Status status = host::yxrasgn(name_, current_host_context(), PIPE_DEVICE, command.text(),
                                  command.length(), options);
    if (status >= 0) assigned_ = true;
    return status;
  }
  Status open(OpenBlock* block) {
    HostFile* file = nullptr;
    Status status = host::yxropen(&file, name_, current_host_context(), block);
    if (status >= 0) file_ = file;
    return status;
  }
  Status write(const char* record, int32_t length) { return file_->write(file_, record, length); }
  Status close() {
    if (file_ == nullptr) return RC_OK;
    Status status = host::yxclose(file_);
    file_ = nullptr;
    return status;
  }
  void deassign() {
    if (!assigned_) return;
    host::yxrdasg(name_, current_host_context());
    assigned_ = false;
  }

 private:
  char name_[8];
  HostFile* file_ = nullptr;
  bool assigned_ = false;
};

// Builds the whole command line into `command`.
Status build_command_line(const MessageBuffer* buffer, Scratch& scratch, CommandLine& command) {
  PoolBlock program;
  int32_t program_len = 0;
  Status words_status = build_program_words(program, &program_len);
  if (words_status != RC_OK) return words_status;

  PoolBlock subject_word;
  Status status = encode_subject(buffer->fields.subject, scratch, subject_word);
  if (status != RC_OK) return status;

  const MessageFields& fields = buffer->fields;
  const int64_t to_len = text_length(fields.to) + 3;
  const int64_t cc_len = text_length(fields.cc) + 3;
  PoolBlock to_word;
  PoolBlock cc_word;
  if (!to_word.allocate(to_len) || !cc_word.allocate(cc_len)) return RC_NOMEM;
  stripquotes(to_word.chars(), fields.to);
  stripquotes(cc_word.chars(), fields.cc);

  const DoubleByteSet* set = session_double_byte_set();
  const char* label = set == nullptr ? "" : set->label;
  const char* words[] = {subject_word.chars(), to_word.chars(), cc_word.chars(),
                         fields.type,          label,           fields.attach};
  int64_t room = static_cast<int64_t>(program_len) + 1;
  for (const char* word : words) room += 1 + word_room(text_length(word) + 2);
  if (!command.allocate(room)) return RC_NOMEM;
  command.add_text(program.chars(), program_len);
  for (const char* word : words) command.add_word(word);
  return RC_OK;
}

// Converts every line once before the pipe starts, so that a line the host cannot convert
// fails the delivery before the mailer has seen any of the message. Returns the room the
// largest converted line needs.
Status measure_body(const MessageBuffer* buffer, Scratch& scratch, int32_t* largest) {
  *largest = 0;
  for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    int32_t converted = 0;
    Status status = convert_to_protocol(line->text, line->length, scratch, &converted);
    if (status != RC_OK) return status;
    if (converted > *largest) *largest = converted;
  }
  return RC_OK;
}

}  // namespace

int32_t quoteword(char* destination, const char* text) {
  if (text == nullptr) {
    destination[0] = '\'';
    destination[1] = '\'';
    return 2;
  }
  int32_t n = wzstlen(text);
  if (n > 0 && text[0] == '(') {
    // A list: without its opening parenthesis and the closing ones and blanks at its end.
    int32_t end = n;
    while (end > 1 && (text[end - 1] == ')' || text[end - 1] == ' ')) --end;
    return quote_literal(destination, text + 1, end - 1);
  }
  if (n >= 2 && is_quote(text[0]) && text[n - 1] == text[0]) {
    // Unquoted first: the enclosing quotes go and a doubled quote inside becomes one. A text
    // whose closing quote is missing is passed as it stands rather than losing its last byte.
    const char quote = text[0];
    int32_t out = 0;
    destination[out++] = '\'';
    for (int32_t i = 1; i < n - 1; ++i) {
      char c = text[i];
      if (c == quote && i + 1 < n - 1 && text[i + 1] == quote) ++i;
      if (c == '\'') {
        copy_bytes(destination + out, "'\"'\"'", 5);
        out += 5;
      } else {
        destination[out++] = c;
      }
    }
    destination[out++] = '\'';
    return out;
  }
  return quote_literal(destination, text, n);
}

void stripquotes(char* destination, const char* text) {
  if (text == nullptr) {
    copy_bytes(destination, "''", 3);
    return;
  }
  int32_t n = wzstlen(text);
  int32_t start = 0;
  while (start < n && text[start] == ' ') ++start;
  int32_t end = n;
  while (end > start && text[end - 1] == ' ') --end;
  if (end - start >= 2 && is_quote(text[start]) && is_quote(text[end - 1])) {
    const char quote = text[start];
    const bool paired = text[end - 1] == quote;
    ++start;
    --end;
    if (paired) {
      // Quotes of one kind: that quote character doubled inside stands for one, as the
      // address scanner reads it.
      int32_t out = 0;
      for (int32_t i = start; i < end; ++i) {
        destination[out++] = text[i];
        if (text[i] == quote && i + 1 < end && text[i + 1] == quote) ++i;
      }
      destination[out] = '\0';
      return;
    }
  }
  copy_bytes(destination, text + start, static_cast<size_t>(end - start));
  destination[end - start] = '\0';
}

void* ttrack(const char* option_name) {
  void* list = host::xtrakcp(v_global_gcb_anchor->session);
  if (list == nullptr) return nullptr;
  if (host::xttpshi(list) != 0 ||
      host::xttpsh(list, option_name, wzstlen(option_name)) < 0 ||
      host::xttknx(list, 2, 0, 2) < 0) {
    host::xtrakdp(list);
    return nullptr;
  }
  return list;
}

Status hxepipe(EmailFile* file, int32_t) {
  if (file == nullptr || file->buffer == nullptr) return RC_BADARG;
  const MessageBuffer* buffer = file->buffer;
  Scratch scratch;

  Status status = vxe_check_subject(buffer->fields.subject);
  if (status != RC_OK) return status;
  CommandLine command;
  status = build_command_line(buffer, scratch, command);
  if (status != RC_OK) return status;

  // A conversion to the same encoding is a copy: it cannot fail or grow.
  int32_t largest = 0;
  if (v_global_gcb_anchor->session_encoding != PROTOCOL_TARGET) {
    status = measure_body(buffer, scratch, &largest);
    if (status != RC_OK) return status;
  }
  // The room for the longest line is taken before the mailer starts: a failure once it runs
  // would end its input early and let it deliver the message cut short.
  if (!scratch.reserve(first_conversion_room(buffer->longest_line))) return RC_NOMEM;

  void* options = ttrack(TRAPRC);
  if (options == nullptr) return RC_EMAILSYS;
  PipeReference pipe;
  void* parsed = nullptr;
  host::yxrpars(pipe.name(), v_global_gcb_anchor->session, PIPE_DEVICE, PIPE_PARSE_MODE, options,
                &parsed);
  host::xtrakdp(options);
  status = pipe.assign(command, parsed);
  command.release();
  if (status < 0) return status;

  OpenBlock block{};
  block.open_flags = file->open_flags != 0 ? file->open_flags : PIPE_DEFAULT_OPEN_FLAGS;
  block.record_format = file->recfm != 0 ? file->recfm : 1;
  int64_t record_length = CONVERSION_FACTOR * buffer->longest_line;
  if (largest > record_length) record_length = largest;
  block.record_length = record_length > LARGEST_BLOCK ? static_cast<int32_t>(LARGEST_BLOCK)
                                                      : static_cast<int32_t>(record_length);
  status = pipe.open(&block);
  if (status < 0) return status;

  for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    int32_t converted = 0;
    status = convert_to_protocol(line->text, line->length, scratch, &converted);
    if (status == RC_OK) status = pipe.write(scratch.data(), converted);
    if (status != RC_OK) return status;  // the pipe is closed and de-assigned on the way out
  }
  status = pipe.close();
  pipe.deassign();
  return status != 0 ? RC_MAILER : RC_OK;
}

}  // namespace qor
