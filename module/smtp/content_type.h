// The shape of a content type as a user gives it in TYPE=: one type/subtype of token
// characters, then parameters `; name=value`, each value a token or a quoted string with its
// backslash escapes, every name once. Also where its charset parameter lies, for the writers,
// which name the charset of the text they send and must not name a second one.
#pragma once

#include <cstdint>

namespace qor::smtp_content {

struct ContentTypeShape {
  bool well_formed = false;
  bool composite = false;         // multipart/* or message/*
  const char* charset = nullptr;  // the charset value (without quotes), when given
  int32_t charset_len = 0;
};

ContentTypeShape content_type_shape(const char* text, int32_t n);

// Whether two charset names are the same, letters in any case.
bool same_charset(const char* a, int32_t la, const char* b, int32_t lb);

}  // namespace qor::smtp_content
