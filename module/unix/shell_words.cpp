// split_shell_words: the words of a command text as a POSIX shell reads them before it expands
// anything. Blanks (space, tab, line feed) outside quotes end a word; a backslash outside quotes
// keeps the next byte (and with a line feed after it, both go); single quotes keep every byte up
// to the next single quote; inside double quotes a backslash keeps only $ ` " \ and a line feed
// (the last goes with it) and is itself kept before any other byte. Nothing else is special
// here: no expansion, no operator, no glob, no comment; the caller quotes each word again, so
// no byte of the text can start another command. An unclosed quote or a backslash at the very
// end is refused (RC_EMAILSYS), never guessed at.
#include "unix/shell_words.h"

namespace qor {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool escapable_in_double_quotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

Status split_shell_words(const char* text, int32_t n, char* words, int32_t* count) {
  *count = 0;
  int32_t out = 0;
  bool in_word = false;
  int32_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_blank(c)) {
      if (in_word) {
        words[out++] = '\0';
        ++*count;
        in_word = false;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return RC_EMAILSYS;
      if (text[i + 1] != '\n') {
        words[out++] = text[i + 1];
        in_word = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      int32_t close = i + 1;
      while (close < n && text[close] != '\'') ++close;
      if (close >= n) return RC_EMAILSYS;
      for (int32_t k = i + 1; k < close; ++k) words[out++] = text[k];
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      int32_t k = i + 1;
      for (; k < n && text[k] != '"'; ++k) {
        if (text[k] == '\\' && k + 1 < n && escapable_in_double_quotes(text[k + 1])) {
          ++k;
          if (text[k] == '\n') continue;
        }
        words[out++] = text[k];
      }
      if (k >= n) return RC_EMAILSYS;
      in_word = true;
      i = k + 1;
      continue;
    }
    words[out++] = c;
    in_word = true;
    ++i;
  }
  if (in_word) {
    words[out++] = '\0';
    ++*count;
  }
  return RC_OK;
}

}  // namespace qor
