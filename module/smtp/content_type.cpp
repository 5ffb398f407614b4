// The shape of a content type. See content_type.h.
#include "smtp/content_type.h"

namespace qor::smtp_content {

namespace {

// Checks a content type in one forward pass and reports what it found as a ContentTypeShape. A
// Cursor steps over blanks, separators, tokens and quoted strings, and content_type_shape drives
// it through type/subtype and then each parameter. Nothing is copied: the charset pointer leads
// into the caller's text, which must outlive the shape. The first violation returns early with
// well_formed still false, though composite and charset may already be set, so well_formed has to
// be tested first.
constexpr int32_t MAX_PARAMETERS = 16;

bool is_token_char(unsigned char c) {
  // Taking the byte unsigned makes 0x80 and above fail here too, along with controls, space and
  // DEL.
  if (c <= 0x20 || c >= 0x7F) return false;
  for (const char* p = "()<>@,;:\\\"/[]?="; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(const char* a, int32_t la, const char* b, int32_t lb) {
  if (la != lb) return false;
  for (int32_t i = 0; i < la; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class Cursor {
 public:
  Cursor(const char* text, int32_t n) : text_(text), n_(n) {}
  void blanks() {
    while (pos_ < n_ && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool at_end() const { return pos_ >= n_; }
  bool take(char c) {
    if (pos_ < n_ && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A token; its start and length, length 0 when there is none.
  int32_t token(const char** start) {
    *start = text_ + pos_;
    int32_t begin = pos_;
    while (pos_ < n_ && is_token_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return pos_ - begin;
  }
  // A quoted string after its opening quote; the inside, -1 when it is not closed.
  int32_t quoted(const char** start) {
    *start = text_ + pos_;
    int32_t begin = pos_;
    while (pos_ < n_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        // pos_ is already past the closing quote, hence the extra 1: for "utf-8" in quotes, begin
        // 1 and pos_ 7 give 5. Backslashes inside stay in the text and count.
        return pos_ - 1 - begin;
      }
      if (c == '\\') {
        if (pos_ + 1 >= n_) return -1;
        // Stepping onto the escaped character keeps \" from ending the string; the control check
        // below still applies to it.
        ++pos_;
      }
      if (static_cast<unsigned char>(text_[pos_]) < 0x20 && text_[pos_] != '\t') return -1;
      ++pos_;
    }
    return -1;
  }

 private:
  const char* text_;
  int32_t n_;
  int32_t pos_ = 0;
};

}  // namespace

bool same_charset(const char* a, int32_t la, const char* b, int32_t lb) {
  return same_text(a, la, b, lb);
}

ContentTypeShape content_type_shape(const char* text, int32_t n) {
  ContentTypeShape shape;
  Cursor cursor(text, n);
  cursor.blanks();
  const char* type = nullptr;
  const char* subtype = nullptr;
  int32_t type_len = cursor.token(&type);
  if (type_len == 0 || !cursor.take('/')) return shape;
  if (cursor.token(&subtype) == 0) return shape;
  shape.composite = same_text(type, type_len, "multipart", 9) || same_text(type, type_len, "message", 7);
  const char* names[MAX_PARAMETERS];
  int32_t name_lens[MAX_PARAMETERS];
  int32_t count = 0;
  for (;;) {
    cursor.blanks();
    if (cursor.at_end()) break;
    if (!cursor.take(';')) return shape;
    cursor.blanks();
    if (cursor.at_end()) break;  // a last ";" alone
    const char* name = nullptr;
    int32_t name_len = cursor.token(&name);
    if (name_len == 0) return shape;
    cursor.blanks();
    if (!cursor.take('=')) return shape;
    cursor.blanks();
    const char* value = nullptr;
    int32_t value_len = cursor.take('"') ? cursor.quoted(&value) : cursor.token(&value);
    // An empty value passes only when quoted: value[-1] is then the opening quote, otherwise '='
    // or a blank.
    if (value_len < 0 || (value_len == 0 && value[-1] != '"')) return shape;
    // Guards the two arrays: a sixteenth parameter is stored, a seventeenth makes the type
    // malformed.
    if (count == MAX_PARAMETERS) return shape;
    for (int32_t k = 0; k < count; ++k) {
      if (same_text(names[k], name_lens[k], name, name_len)) return shape;  // named twice
    }
    names[count] = name;
    name_lens[count] = name_len;
    ++count;
    if (same_text(name, name_len, "charset", 7)) {
      shape.charset = value;
      shape.charset_len = value_len;
    }
  }
  shape.well_formed = true;
  return shape;
}

}  // namespace qor::smtp_content
