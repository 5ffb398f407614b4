// Composition of one RFC 5322 / MIME message: the header block (Date, From, To, Cc, Subject,
// Message-ID, MIME-Version), the body labelled with its content type and charset, and the
// attachments as Base64 parts of a multipart/mixed body. Lines end with a line feed. The body
// and the attachments are spooled; the message is written to its Output as it is composed, so
// memory does not grow with their size.
#pragma once

#include <string>
#include <vector>

#include "address_list.h"
#include "output.h"
#include "spool.h"

namespace qormailer {

struct AttachedFile {
  std::string mail_name;     // the name the recipient sees
  std::string content_type;  // type/subtype with any parameters but the charset
  std::string charset;       // for textual types; empty for none
  SpooledText bytes;
};

struct Message {
  std::string date;        // RFC 5322 date-time
  std::string from;        // the sender's address
  std::string message_id;  // without the angle brackets
  std::vector<Recipient> to, cc;
  std::string subject;     // UTF-8
  std::string content_type = "text/plain";  // of the body, without a charset
  std::string charset;     // of the body text
  SpooledText body;        // the body bytes in that charset, lines ended by line feeds
  std::vector<AttachedFile> attachments;
};

// Throws OutputBroken when the output refuses the bytes, Failure when a spool cannot be read.
void compose(const Message& message, Output& out);

// A content type as users write it ("text/html", "text/plain; format=flowed"): checked, with
// any charset parameter taken out (returned through `charset`). Throws Failure when it is not a
// type/subtype pair of tokens with well-formed parameters.
std::string checked_content_type(const std::string& text, std::string* charset);

// Whether a body or attachment of this type is text: "text/", "application/x-qor" and
// "application/postscript" types are.
bool is_textual(const std::string& content_type);

// A display name as a header phrase: as it stands when it is plain words, else quoted, and as
// RFC 2047 words when it is not ASCII.
std::string header_phrase(const std::string& display);

// The value as RFC 2047 encoded words in UTF-8, folded onto continuation lines.
// The first word holds at most `first_bytes` bytes (less where it shares its line with a field
// name), the others 45.
std::string encoded_words(const std::string& utf8, size_t first_bytes = 45);

}  // namespace qormailer
