// Option parsing: slot 30 (yxeparse) reads one option of an assignment or open statement from
// the host's token scan and stores its value in an EmailBag, creating the bag on the first call;
// slot 36 (yxehbfr) gives a heap bag back. The keyword table drives the parse: each row's kind
// says how its value is read. Refusals are RC_SYNTAX or RC_BADVALUE, with the statement marked
// in error where the user wrote a bad value, and the host given the option and the value as
// written as the insert of the message; host statuses are passed back unchanged.
#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t MODE_OPEN = 1;        // open options: the pool; the token EMAIL is skipped
constexpr int32_t MODE_ASSIGN = 4;      // assignment options: the heap
constexpr int32_t MODE_HOST_KEPT = 0x10;  // the heap; the host keeps the bag
constexpr int32_t MODE_SKIP_DEVICE = 0x01;
// The insert that names a refused option shows this much of its value, then "...".
constexpr int32_t INSERT_VALUE_SHOWN = 64;

bool mode_accepted(int32_t mode) {
  return mode == MODE_OPEN || mode == MODE_ASSIGN || (mode & MODE_HOST_KEPT) != 0;
}

// The memory of one parse mode: bags and values of an open come from the pool, all others from
// the heap. A bag's later values come from the same memory as the bag.
struct ModeMemory {
  bool pool;
  void* allocate(uint32_t size) const { return pool ? pool_alloc(size) : heap_alloc(size); }
  void release(void* block) const {
    if (block == nullptr) return;
    if (pool) pool_free(block);
    else heap_free(block);
  }
};

// Owns one value block of the mode's memory until it is stored in a bag.
class ValueBlock {
 public:
  ValueBlock(const ModeMemory& memory, int32_t size)
      : memory_(memory), block_(static_cast<char*>(memory.allocate(static_cast<uint32_t>(size)))) {}
  ValueBlock(const ValueBlock&) = delete;
  ValueBlock& operator=(const ValueBlock&) = delete;
  ~ValueBlock() { memory_.release(block_); }
  char* get() const { return block_; }
  char* release() {
    char* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  ModeMemory memory_;
  char* block_;
};

// A temporary element of a parenthesised list, from the pool: the copied characters follow.
struct ListElement {
  ListElement* next;
  char* text;
  int32_t length;
};

void release_elements(ListElement* first) {
  while (first != nullptr) {
    ListElement* next = first->next;
    pool_free(first);
    first = next;
  }
}

bool is_punct(const HostToken& token, char c) {
  return token.length == 1 && token.text != nullptr && token.text[0] == c;
}

// A value token that is punctuation (the end of the statement, "=", ")") means the option was
// written without its value.
bool missing_value(const HostToken& token) {
  return is_punct(token, ';') || is_punct(token, '=') || is_punct(token, ')');
}

bool is_quoted(const char* text, int32_t length) {
  return length > 0 && (text[0] == '\'' || text[0] == '"');
}

// One call of yxeparse: the scan, the token count, the bag and the statement it marks.
class OptionParser {
 public:
  OptionParser(void* scan, int32_t* count, int32_t mode, EmailBag** bag)
      : scan_(scan), count_(count), mode_(mode), bag_(bag), memory_{mode == MODE_OPEN} {}

  Status run();

 private:
  Status next(HostToken* token) {
    ++*count_;
    *token = HostToken{};
    return host::yxatok(scan_, token);
  }
  void mark_statement() {
    if (statement_ != nullptr) statement_->error_word |= 1;
  }
  Status bad_value(const HostToken* value = nullptr) {
    mark_statement();
    return refused(RC_BADVALUE, value);
  }
  // Gives the host the option (its keyword when it is one, else as written) and the value
  // token, when there is one, as the insert of the refusal's message.
  Status refused(Status status, const HostToken* value = nullptr);
  // Reads "=" and the value token.
  Status read_equals_and_value(HostToken* value);
  Status store(const KeywordRow& row, ValueBlock& value);
  Status single_value(const KeywordRow& row);
  Status list_value(const KeywordRow& row);
  Status gather_list(ListElement** first, int32_t* total);
  Status record_format();
  Status record_length();
  Status encoding();
  Status flags();

  void* scan_;
  int32_t* count_;
  int32_t mode_;
  EmailBag** bag_;
  ModeMemory memory_;
  HostStatement* statement_ = nullptr;
  HostToken keyword_{};
  const KeywordRow* row_ = nullptr;
};

Status OptionParser::refused(Status status, const HostToken* value) {
  char insert[2 * INSERT_VALUE_SHOWN + 8];
  int32_t n = 0;
  const char* name = row_ != nullptr ? row_->keyword : keyword_.text;
  int32_t name_len = row_ != nullptr ? wzstlen(row_->keyword) : keyword_.length;
  if (name == nullptr || name_len < 0) name_len = 0;
  if (name_len > INSERT_VALUE_SHOWN) name_len = INSERT_VALUE_SHOWN;
  copy_bytes(insert, name, static_cast<size_t>(name_len));
  n += name_len;
  if (value != nullptr && value->text != nullptr && value->length > 0 && !missing_value(*value)) {
    int32_t shown = value->length > INSERT_VALUE_SHOWN ? INSERT_VALUE_SHOWN : value->length;
    insert[n++] = '=';
    copy_bytes(insert + n, value->text, static_cast<size_t>(shown));
    n += shown;
    if (shown < value->length) {
      copy_bytes(insert + n, "...", 3);
      n += 3;
    }
  } else if (value != nullptr) {
    insert[n++] = '=';
  }
  host::wrmksub(2, &n, 4, insert, n);
  return status;
}

Status OptionParser::run() {
  HostToken keyword;
  Status status = next(&keyword);
  if (status != 0) return status;
  statement_ = keyword.statement;
  keyword_ = keyword;
  if (is_punct(keyword, '=')) return bad_value();
  if (is_punct(keyword, ';')) {
    *count_ = 0;
    return 0;
  }
  if (!mode_accepted(mode_)) return RC_SYNTAX;
  // The device keyword itself; an option such as EMAILSYS is not mistaken for it.
  if ((mode_ & MODE_SKIP_DEVICE) != 0 && keyword.length == 5 &&
      same_bytes(keyword.text, "EMAIL", 5)) {
    return 0;
  }
  const KeywordRow* row = yyechkbag(keyword.text, keyword.length);
  if (row == nullptr) return refused(RC_SYNTAX);
  row_ = row;
  if (*bag_ == nullptr) {
    auto* bag = static_cast<EmailBag*>(memory_.allocate(sizeof(EmailBag)));
    if (bag == nullptr) return RC_NOMEM;
    bag->keep = (mode_ & MODE_HOST_KEPT) != 0 ? 1 : 0;
    *bag_ = bag;
  }
  switch (row->kind) {
    case KIND_SINGLE:
      return single_value(*row);
    case KIND_LIST:
      return list_value(*row);
    case KIND_RECFM:
      return record_format();
    case KIND_LRECL:
      return record_length();
    case KIND_ENCODING:
      return encoding();
    case KIND_FLAGS:
      return flags();
    default:  // actions, data directives and OUTENCODING are not options
      return refused(RC_BADVALUE);
  }
}

Status OptionParser::read_equals_and_value(HostToken* value) {
  HostToken equals;
  Status status = next(&equals);
  if (status != 0) return status;
  if (!is_punct(equals, '=')) return bad_value();
  return next(value);
}

// Puts the stored value into the row's field and releases the value it replaces.
Status OptionParser::store(const KeywordRow& row, ValueBlock& value) {
  char*& field = message_field((*bag_)->fields, row.field);
  char* old = field;
  field = value.release();
  wipe_secret_field(old, row.field);
  memory_.release(old);
  if (row.handler == nullptr) return 0;
  Status status = row.handler(field, bag_);
  if (status_is(status, RC_BADVALUE)) {
    int32_t keyword_len = wzstlen(row.keyword);
    host::wrmksub(2, &keyword_len, 4, row.keyword, keyword_len);
    if (statement_ != nullptr) statement_->error_word = 1;
    *count_ = 0;
  }
  return status;
}

Status OptionParser::single_value(const KeywordRow& row) {
  if (row.field == FIELD_NONE) {  // NAME, EXT, EXTENSION name a file of an ATTACH value only
    mark_statement();
    return refused(RC_SYNTAX);
  }
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  if (is_punct(value, '(')) {
    status = next(&value);
    if (status != 0) return status;
    if (is_punct(value, ')')) return refused(RC_BADVALUE);
    // The closing parenthesis is read before anything is stored, so that an unclosed value
    // leaves the field as it was.
    HostToken closing;
    status = next(&closing);
    if (status != 0) return status;
    if (!is_punct(closing, ')')) return refused(RC_BADVALUE, &value);
  }
  if (missing_value(value)) return bad_value(&value);
  ValueBlock copy(memory_, value.length + 1);
  if (copy.get() == nullptr) return RC_SYNTAX;
  copy_bytes(copy.get(), value.text, static_cast<size_t>(value.length));
  copy.get()[value.length] = '\0';
  if (is_quoted(value.text, value.length)) {
    // Nothing of the value is left past its end, where a wipe of the text would not reach.
    int32_t unquoted = wzstrpq(copy.get(), value.length);
    fill_bytes(copy.get() + unquoted, 0, static_cast<size_t>(value.length - unquoted));
  }
  return store(row, copy);
}

// Gathers the tokens after "(" up to and including ")" into pool elements.
Status OptionParser::gather_list(ListElement** first, int32_t* total) {
  ListElement** tail = first;
  *total = 1;  // the opening parenthesis
  for (;;) {
    HostToken token;
    Status status = next(&token);
    if (status != 0) return status;
    if (is_punct(token, ';')) return bad_value();
    auto* element = static_cast<ListElement*>(
        pool_alloc(sizeof(ListElement) + static_cast<uint32_t>(token.length) + 1));
    if (element == nullptr) return RC_NOMEM;
    element->text = reinterpret_cast<char*>(element + 1);
    element->length = token.length;
    copy_bytes(element->text, token.text, static_cast<size_t>(token.length));
    *tail = element;
    tail = &element->next;
    *total += token.length + 1;
    if (is_punct(token, ')')) return 0;
  }
}

Status OptionParser::list_value(const KeywordRow& row) {
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  if (!is_punct(value, '(')) {
    if (missing_value(value)) return bad_value(&value);
    ValueBlock text(memory_, value.length + 1);
    if (text.get() == nullptr) return RC_SYNTAX;
    copy_bytes(text.get(), value.text, static_cast<size_t>(value.length));
    text.get()[value.length] = '\0';
    return store(row, text);
  }
  ListElement* elements = nullptr;
  int32_t total = 0;
  status = gather_list(&elements, &total);
  if (status != 0) {
    release_elements(elements);
    return status;
  }
  // "(" then every element, the closing ")" included, each followed by one blank.
  ValueBlock text(memory_, total + 1);
  if (text.get() == nullptr) {
    release_elements(elements);
    return RC_SYNTAX;
  }
  char* out = text.get();
  *out++ = '(';
  while (elements != nullptr) {
    ListElement* element = elements;
    copy_bytes(out, element->text, static_cast<size_t>(element->length));
    out += element->length;
    *out++ = ' ';
    elements = element->next;
    pool_free(element);
  }
  *out = '\0';
  return store(row, text);
}

Status OptionParser::record_format() {
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  if (value.token_class != TOKEN_NAME || value.length < 1) return bad_value(&value);
  char c = value.text[0];
  if (c != 'D' && c != 'V' && c != 'd' && c != 'v') return bad_value(&value);
  (*bag_)->recfm = RECFM_GIVEN;
  return 0;
}

Status OptionParser::record_length() {
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  if (value.token_class != TOKEN_NUMBER) return bad_value(&value);
  int32_t aux = 0;
  int32_t number = 0;
  if (host::wzrlchr(value.text, value.length, 0, &aux, &number) != 0) return bad_value(&value);
  (*bag_)->lrecl = number;
  return 0;
}

Status OptionParser::encoding() {
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  char name[256];
  if (value.length < 1 || value.length >= static_cast<int16_t>(sizeof name)) {
    return bad_value(&value);
  }
  copy_bytes(name, value.text, static_cast<size_t>(value.length));
  int32_t length = value.length;
  if (is_quoted(name, length)) length = wzstrpq(name, length);
  int32_t number = 0;
  if (host::wztxcei(0, name, length, &number) != 0) return bad_value(&value);
  (*bag_)->encoding = number;
  return 0;
}

Status OptionParser::flags() {
  HostToken value;
  Status status = read_equals_and_value(&value);
  if (status != 0) return status;
  if (value.token_class != TOKEN_NAME) return bad_value(&value);
  for (int32_t i = 0; i < value.length; ++i) {
    if (value.text[i] != 'L') return bad_value(&value);
    (*bag_)->flags |= FLAG_LONG_LINES;
  }
  return 0;
}

}  // namespace

Status yxeparse(void*, void*, void*, int32_t mode, void* token_source, int32_t* token_count,
                EmailBag** bag) {
  if (token_source == nullptr) return 0;
  void* scan = nullptr;
  Status status = host::yxatoki(token_source, &scan);
  if (status != 0) return status;
  *token_count = 0;
  OptionParser parser(scan, token_count, mode, bag);
  status = parser.run();
  // The scan is ended on every path, a tokenizer error included, so that none is left behind.
  host::yxatokt(scan);
  return status;
}

Status yxehbfr(void*, void*, EmailBag* bag) {
  yyerelease_hostbag(bag);
  return 0;
}

}  // namespace qor
