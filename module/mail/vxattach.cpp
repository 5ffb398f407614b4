// Attachment specifications: the value of ATTACH= and !EM_ATTACH! turned into the bag's list of
// Attachment records (vx_parse_attach), one per-file option stored (vx_save_value), the derived
// name, extension, mail name and encoding numbers of one attachment (vx_fill_attachment), and
// the pass-through to the host's path splitter (hxe_split_path).
//
// The value is either one file (a path, quoted or not) or a parenthesised list of quoted paths,
// each followed by options NAME='...' and the like. The value text itself is left as written:
// the mailer transport hands it on. Results: 0, RC_BADVALUE for every grammar error and for input
// past the parsing limits (path 1024 bytes, option name 75, an option value what its field holds
// with room for a terminator: 1023 bytes for NAME and EXT, 255 for TYPE and the encodings;
// longer input is refused, never cut), RC_NOMEM, or the status of the path splitter or the encoding lookup. On
// any failure the bag's whole attachment list is released and left empty.
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char BLANK = ' ';
constexpr int32_t PATH_LIMIT = 1024;
constexpr int32_t OPTION_NAME_LIMIT = 75;
constexpr int32_t SPLIT_BUFFER_SIZE = 1024;
constexpr int32_t MAIL_NAME_SIZE = 1024;  // terminated: at most 1023 characters
constexpr char DEFAULT_EXT[] = "txt";
constexpr int32_t ENCODING_BY_NAME = 0;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Position of the next byte equal to c, or -1.
int32_t find_byte(const char* text, int32_t n, char c) { return vzsetl(text, n, c); }

// Owns an attachment until it joins a bag's list.
class PendingAttachment {
 public:
  PendingAttachment() = default;
  PendingAttachment(const PendingAttachment&) = delete;
  PendingAttachment& operator=(const PendingAttachment&) = delete;
  ~PendingAttachment() { heap_free(attachment_); }

  // A new record for `path`, with no extension given yet; false when the host has no memory.
  bool create(const char* path, int32_t length) {
    heap_free(attachment_);
    attachment_ = static_cast<Attachment*>(heap_alloc(sizeof(Attachment)));
    if (attachment_ == nullptr) return false;
    attachment_->ext_len = -1;
    copy_bytes(attachment_->file, path, static_cast<size_t>(length));
    attachment_->file_len = length;
    return true;
  }
  Attachment* get() const { return attachment_; }
  Attachment* release() {
    Attachment* a = attachment_;
    attachment_ = nullptr;
    return a;
  }

 private:
  Attachment* attachment_ = nullptr;
};

// Releases the bag's whole attachment list and returns the status that caused it.
Status drop_list(EmailBag* bag, Status rc) {
  yyeclr_attachments(bag->attachments);
  bag->attachments = nullptr;
  return rc;
}

void append_to_list(EmailBag* bag, Attachment* attachment) {
  Attachment** link = &bag->attachments;
  while (*link != nullptr) link = &(*link)->next;
  *link = attachment;
}

// One file: a path in quotes (anything after the closing quote is ignored) or the whole text.
Status parse_single(EmailBag* bag, const char* text, int32_t n) {
  const char* path = text;
  int32_t path_len = n;
  if (is_quote(text[0])) {
    path = text + 1;
    path_len = find_byte(path, n - 1, text[0]);
    if (path_len <= 0) return drop_list(bag, RC_BADVALUE);
  }
  if (path_len > PATH_LIMIT) return drop_list(bag, RC_BADVALUE);

  PendingAttachment item;
  if (!item.create(path, path_len)) return drop_list(bag, RC_NOMEM);
  Status rc = vx_fill_attachment(item.get());
  if (rc != 0) return drop_list(bag, rc);
  // A single file replaces any earlier list.
  drop_list(bag, 0);
  bag->attachments = item.release();
  return 0;
}

// The items of a list, the text between its parentheses: quoted paths, each followed by options
// name = 'value'. An item joins the bag's list (after any earlier attachments) when it ends.
class ListParser {
 public:
  ListParser(EmailBag* bag, const char* text, int32_t n) : bag_(bag), text_(text), n_(n) {}

  Status run() {
    Status rc = parse_items();
    if (rc == 0) rc = finish_item();
    return rc != 0 ? drop_list(bag_, rc) : 0;
  }

 private:
  void skip_blanks() {
    while (at_ < n_ && text_[at_] == BLANK) ++at_;
  }

  // Reads the quoted text at the cursor; gives the position of the closing quote, or -1.
  int32_t closing_quote() const { return find_byte(text_ + at_ + 1, n_ - at_ - 1, text_[at_]); }

  Status finish_item() {
    if (item_.get() == nullptr) return 0;
    Attachment* attachment = item_.release();
    append_to_list(bag_, attachment);
    return vx_fill_attachment(attachment);
  }

  Status start_item() {
    Status rc = finish_item();
    if (rc != 0) return rc;
    int32_t path_len = closing_quote();
    if (path_len <= 0 || path_len > PATH_LIMIT) return RC_BADVALUE;
    if (!item_.create(text_ + at_ + 1, path_len)) return RC_NOMEM;
    at_ += path_len + 2;
    return 0;
  }

  Status parse_option() {
    int32_t name_start = at_;
    while (at_ < n_ && text_[at_] != BLANK && text_[at_] != '=' && !is_quote(text_[at_])) ++at_;
    int32_t name_len = at_ - name_start;
    skip_blanks();
    // A word without "=" (a comma between items, say) is not part of the grammar.
    if (at_ >= n_ || text_[at_] != '=') return RC_BADVALUE;
    ++at_;
    skip_blanks();
    if (at_ >= n_ || !is_quote(text_[at_])) return RC_BADVALUE;
    int32_t value_len = closing_quote();
    if (value_len < 0) return RC_BADVALUE;
    if (name_len > OPTION_NAME_LIMIT) return RC_BADVALUE;

    char name[OPTION_NAME_LIMIT + 1];
    copy_bytes(name, text_ + name_start, static_cast<size_t>(name_len));
    name[name_len] = 0;
    Status rc = vx_save_value(item_.get(), name, name_len, text_ + at_, value_len + 2);
    at_ += value_len + 2;
    return rc;
  }

  Status parse_items() {
    for (;;) {
      skip_blanks();
      if (at_ >= n_) return 0;
      Status rc = is_quote(text_[at_]) ? start_item()
                  : item_.get() == nullptr ? RC_BADVALUE  // an item must begin with a quote
                                           : parse_option();
      if (rc != 0) return rc;
    }
  }

  EmailBag* bag_;
  const char* text_;
  int32_t n_;
  int32_t at_ = 0;
  PendingAttachment item_;
};

// Looks an encoding name up as a host encoding number; a name given in quotes is unquoted first.
Status look_up_encoding(char* name, int32_t* length, int32_t* id) {
  if (*length <= 0) return 0;
  if (*length >= 2 && is_quote(name[0]) && name[*length - 1] == name[0]) {
    *length = wzstrpq(name, *length);
  }
  return host::wztxcei(ENCODING_BY_NAME, name, *length, id);
}

}  // namespace

Status vx_parse_attach(char* value, EmailBag** bag) {
  if (bag == nullptr || *bag == nullptr) return RC_BADARG;
  if (value == nullptr) return 0;
  const char* text = value;
  int32_t n = wzstlen(text);
  while (n > 0 && *text == BLANK) {
    ++text;
    --n;
  }
  n = wzbstrp(text, n, BLANK);
  if (n == 0) return 0;

  if (text[0] != '(') return parse_single(*bag, text, n);
  if (n < 2 || text[n - 1] != ')') return drop_list(*bag, RC_BADVALUE);
  return ListParser(*bag, text + 1, n - 2).run();
}

Status vx_save_value(Attachment* attachment, char* name, int32_t name_len, const char* value,
                     int32_t value_len) {
  if (attachment == nullptr || name == nullptr || name_len <= 0 || name_len > OPTION_NAME_LIMIT) {
    return RC_BADVALUE;
  }
  // The value comes with its enclosing quotes, so an empty value is two quotes.
  if (value == nullptr || value_len < 2 || !is_quote(value[0]) ||
      value[value_len - 1] != value[0]) {
    return RC_BADVALUE;
  }

  host::wzstrup(name, name_len);
  const KeywordRow* row = yyechkbag(name, name_len);
  if (row == nullptr) row = yyechkcmd(name, name_len);
  if (row == nullptr || row->attach_text == ATTACH_NONE) return RC_BADVALUE;

  int32_t* length = nullptr;
  int32_t capacity = 0;
  char* field = attachment_text(attachment, row->attach_text, &length, &capacity);
  int32_t n = value_len - 2;
  // The field keeps a byte for a terminator, so its text may be handed on as a string.
  if (field == nullptr || n > capacity - 1) return RC_BADVALUE;
  copy_bytes(field, value + 1, static_cast<size_t>(n));
  *length = n;
  return 0;
}

Status vx_fill_attachment(Attachment* attachment) {
  if (attachment == nullptr) return RC_BADARG;
  char split_name[SPLIT_BUFFER_SIZE];
  char split_ext[SPLIT_BUFFER_SIZE];
  int32_t split_name_len = SPLIT_BUFFER_SIZE;
  int32_t split_ext_len = SPLIT_BUFFER_SIZE;
  Status rc = hxe_split_path(attachment->file, attachment->file_len, nullptr, nullptr, split_name,
                             &split_name_len, split_ext, &split_ext_len);
  if (rc != 0) return rc;
  if (split_name_len < 0 || split_name_len > SPLIT_BUFFER_SIZE) split_name_len = 0;
  if (split_ext_len < 0 || split_ext_len > SPLIT_BUFFER_SIZE) split_ext_len = 0;

  if (attachment->name_len <= 0) {
    if (split_name_len == 0) return RC_BADVALUE;
    copy_bytes(attachment->name, split_name, static_cast<size_t>(split_name_len));
    attachment->name_len = split_name_len;
  }
  if (attachment->ext_len == -1) {
    if (split_ext_len > 0) {
      copy_bytes(attachment->ext, split_ext, static_cast<size_t>(split_ext_len));
      attachment->ext_len = split_ext_len;
    } else {
      copy_bytes(attachment->ext, DEFAULT_EXT, sizeof DEFAULT_EXT - 1);
      attachment->ext_len = sizeof DEFAULT_EXT - 1;
    }
  }

  // name.ext, or the name alone for an empty extension; a mail name that does not fit is
  // refused rather than cut, which would lose its extension.
  bool with_ext = attachment->ext_len > 0;
  int32_t total = attachment->name_len + (with_ext ? 1 + attachment->ext_len : 0);
  if (total > MAIL_NAME_SIZE - 1) return RC_BADVALUE;
  attachment->mail_name_len =
      wzstcat(attachment->mail_name, -MAIL_NAME_SIZE, with_ext ? '.' : -1, with_ext ? 2 : 1,
              attachment->name, attachment->name_len, attachment->ext, attachment->ext_len);

  rc = look_up_encoding(attachment->encoding, &attachment->encoding_len,
                        &attachment->encoding_id);
  if (rc != 0) return rc;
  return look_up_encoding(attachment->outencoding, &attachment->outencoding_len,
                          &attachment->outencoding_id);
}

Status hxe_split_path(const char* path, int32_t path_len, char* dir, int32_t* dir_len, char* name,
                      int32_t* name_len, char* ext, int32_t* ext_len) {
  return host::hx_split_path(path, path_len, dir, dir_len, name, name_len, ext, ext_len);
}

}  // namespace qor
