// The token scan of the host language's option syntax: the Statement that splits a text into
// tokens, and the services yxatoki (start a scan at the statement's current position), yxatok
// (next token) and yxatokt (end the scan). A scan that reads past the end keeps getting ";".
#include <cstring>

#include "qor/host.h"
#include "qor/statement.h"
#include "services.h"

namespace qor::kit {

namespace {

bool is_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '=' || c == ';' || c == '\'' ||
         c == '"' || c == '\r' || c == '\n';
}

bool all_digits(const std::string& text, size_t offset, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[offset + i];
    if (c < '0' || c > '9') return false;
  }
  return length > 0;
}

// Longest token the record carries (its length field is 16 bits).
constexpr size_t kLongestToken = 32767;

struct Scan {
  Statement* statement;
  size_t next;
};

}  // namespace

Statement::Statement(std::string text) : text_(std::move(text)) {
  size_t i = 0;
  const size_t n = text_.size();
  while (i < n) {
    char c = text_[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    size_t start = i;
    int16_t token_class = TOKEN_NAME;
    if (c == '(' || c == ')' || c == '=' || c == ';') {
      token_class = TOKEN_PUNCT;
      ++i;
    } else if (c == '\'' || c == '"') {
      token_class = TOKEN_STRING;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text_[i] == c) {
          if (i + 1 < n && text_[i + 1] == c) {
            i += 2;  // a doubled quote stands for one
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) {
        lexical_error_ = text_.substr(start);
        break;
      }
    } else {
      while (i < n && !is_delimiter(text_[i])) ++i;
      if (all_digits(text_, start, i - start)) token_class = TOKEN_NUMBER;
    }
    if (i - start > kLongestToken) {
      lexical_error_ = text_.substr(start, 40) + "...";
      break;
    }
    tokens_.push_back({token_class, start, i - start});
  }
  error_index_ = lexical_error_.empty() ? static_cast<size_t>(-1) : tokens_.size();
}

size_t Statement::remaining() const {
  if (!lexical_error_.empty()) return tokens_.size() + 1 - position_;
  return tokens_.size() - (position_ < tokens_.size() ? position_ : tokens_.size());
}

void Statement::advance(int32_t count) {
  if (count > 0) position_ += static_cast<size_t>(count);
}

namespace svc {

int32_t yxatoki(void* source, void** scan) {
  if (source == nullptr || scan == nullptr) return HOST_RC_FAILED;
  auto* statement = static_cast<Statement*>(source);
  *scan = new Scan{statement, statement->position()};
  ++statement->scan_counter();
  return 0;
}

int32_t yxatok(void* scan_handle, HostToken* token) {
  if (scan_handle == nullptr || token == nullptr) return HOST_RC_FAILED;
  auto* scan = static_cast<Scan*>(scan_handle);
  Statement* statement = scan->statement;
  token->statement = statement->host_statement();
  if (scan->next == statement->error_index()) {
    statement->host_statement()->error_word |= 1;
    Host::current()->set_inserts({statement->lexical_error()});
    ++scan->next;
    return RC_SYNTAX;  // an unclosed quote: the statement cannot be read on
  }
  const auto& tokens = statement->tokens();
  if (scan->next >= tokens.size()) {
    static const char kEnd[] = ";";
    token->token_class = TOKEN_PUNCT;
    token->text = kEnd;
    token->length = 1;
    ++scan->next;
    return 0;
  }
  const Statement::Token& t = tokens[scan->next++];
  token->token_class = t.token_class;
  token->text = statement->text().data() + t.offset;
  token->length = static_cast<int16_t>(t.length);
  return 0;
}

int32_t yxatokt(void* scan_handle) {
  if (scan_handle == nullptr) return HOST_RC_FAILED;
  auto* scan = static_cast<Scan*>(scan_handle);
  --scan->statement->scan_counter();
  delete scan;
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
