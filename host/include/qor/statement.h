// A statement of the host language's option syntax, split into tokens for the module's option
// parser. Names, numbers, quoted strings (one token, quotes kept, a doubled quote inside) and
// the punctuation "(", ")", "=" and ";" are tokens; past the last token the statement reads as
// ";" for ever. The module reads a statement through the token-scan services (yxatoki, yxatok,
// yxatokt) with the Statement itself as the token source; each scan starts at the statement's
// current position, which the caller advances by the token count the module reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/host_abi.h"

namespace qor::kit {

class Statement {
 public:
  explicit Statement(std::string text);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // What the module is handed as its token source.
  void* source() { return this; }

  // Tokens not yet consumed; 0 once only the end of the statement is left.
  size_t remaining() const;
  size_t position() const { return position_; }
  void advance(int32_t count);

  bool in_error() const { return (statement_.error_word & 1) != 0; }
  // Scans started and not yet ended (a parser that forgets to end its scan shows here).
  int open_scans() const { return open_scans_; }

  // The text of a token that could not be read (an unclosed quote), empty when none.
  const std::string& lexical_error() const { return lexical_error_; }

  // Used by the token-scan services.
  struct Token {
    int16_t token_class;
    size_t offset;
    size_t length;
  };
  const std::vector<Token>& tokens() const { return tokens_; }
  const std::string& text() const { return text_; }
  HostStatement* host_statement() { return &statement_; }
  int& scan_counter() { return open_scans_; }
  // Index of the first token that failed to read; tokens_.size() when the text read cleanly.
  size_t error_index() const { return error_index_; }

 private:
  std::string text_;
  std::vector<Token> tokens_;
  size_t error_index_;
  std::string lexical_error_;
  size_t position_ = 0;
  HostStatement statement_{};
  int open_scans_ = 0;
};

}  // namespace qor::kit
