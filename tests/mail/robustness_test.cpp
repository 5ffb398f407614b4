// Odd input for the two parsers of the message layer: a fixed, bounded set of texts built from
// the pieces of their grammars. Whatever the text, the address scanner ends within its count,
// stays inside the text and the token buffer, and the ATTACH parser either builds a list or
// leaves the bag empty, with nothing left allocated and the value text as written. (Run under
// the sanitizer configuration, this also proves there is no stray read or write.)
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "access/tables.h"
#include "frame/status.h"
#include "mail/vxemail.h"
#include "test_host.h"

namespace {

using qor::test::ModuleHost;

// Texts of up to 12 pieces, chosen by a fixed linear congruential sequence.
std::vector<std::string> odd_texts(const std::vector<std::string>& pieces, int count) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    uint32_t n = next() % 13;
    for (uint32_t k = 0; k < n; ++k) text += pieces[next() % pieces.size()];
    texts.push_back(text);
  }
  return texts;
}

TEST(OddInput, AddressScannerEndsAndStaysInside) {
  ModuleHost host;
  const std::vector<std::string> pieces = {"(", ")", "'", "\"", " ", "  ", "<", ">", "a@b",
                                           "Name", "''", std::string(130, 'x')};
  for (const std::string& input : odd_texts(pieces, 3000)) {
    for (bool addresses : {false, true}) {
      std::vector<char> text(input.begin(), input.end());
      text.push_back(0);
      char* const begin = text.data();
      char* cursor = begin;
      int32_t remaining = static_cast<int32_t>(input.size());
      bool ended = false;
      for (int call = 0; call < 64 && !ended; ++call) {
        char token[qor::ADDRESS_TOKEN_SIZE];
        int32_t length = -1;
        int32_t before = remaining;
        qor::Status rc = addresses ? qor::vxe_get_address(&cursor, &remaining, token, &length)
                                   : qor::vxe_get_token(&cursor, &remaining, token, &length);
        ASSERT_TRUE(rc == 0 || rc == qor::RC_ENDLIST || rc == qor::RC_TOOLONG ||
                    rc == qor::RC_BADADDR)
            << input;
        ASSERT_GE(length, 0) << input;
        ASSERT_LE(length, qor::ADDRESS_TOKEN_SIZE) << input;
        ASSERT_GE(remaining, 0) << input;
        ASSERT_GE(cursor, begin) << input;
        ASSERT_LE(cursor + remaining, begin + input.size()) << input;
        if (rc != 0) {
          ended = true;
        } else {
          ASSERT_LT(remaining, before) << "no progress on [" << input << "]";
        }
      }
      EXPECT_TRUE(ended) << input;
    }
  }
}

int32_t split_last_element(const char* path, int32_t length, char*, int32_t*, char* name,
                           int32_t* name_len, char* ext, int32_t* ext_len) {
  std::string p(path, static_cast<size_t>(length));
  std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string stem = base.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : base.substr(dot + 1);
  std::memcpy(name, stem.data(), stem.size());
  *name_len = static_cast<int32_t>(stem.size());
  std::memcpy(ext, extension.data(), extension.size());
  *ext_len = static_cast<int32_t>(extension.size());
  return 0;
}

int32_t no_encodings(int32_t, const void*, int32_t, int32_t*) {
  return static_cast<int32_t>(0x80000881u);
}

TEST(OddInput, AttachParserBuildsAListOrNothing) {
  ModuleHost host;
  // The splitter and encoding names are fixed here so that every outcome is one of the parser's.
  host->set_service_fn(1, 41, &split_last_element);
  host->set_service_fn(21, 6, &no_encodings);
  const std::vector<std::string> pieces = {"(", ")", "'", "\"", " ", "=", "NAME", "ext", "E",
                                           "a.txt", ",", "d/", "ENCODING", "''", " 'b.c'",
                                           " NAME='n'", " ext=\"\"", std::string(300, 'p')};
  const int64_t baseline = host->live_blocks();
  int lists = 0;
  for (std::string input : odd_texts(pieces, 4000)) {
    if (++lists % 2 == 0) input = "(" + input + ")";
    qor::EmailBag bag{};
    qor::EmailBag* pointer = &bag;
    std::vector<char> text(input.begin(), input.end());
    text.push_back(0);
    qor::Status rc = qor::vx_parse_attach(text.data(), &pointer);
    ASSERT_TRUE(rc == 0 || rc == qor::RC_BADVALUE || rc == static_cast<int32_t>(0x80000881u))
        << input;
    ASSERT_EQ(std::string(text.data()), input);
    if (rc != 0) {
      ASSERT_EQ(bag.attachments, nullptr) << input;
    }
    for (const qor::Attachment* a = bag.attachments; a != nullptr; a = a->next) {
      ASSERT_GT(a->file_len, 0) << input;
      ASSERT_LE(a->file_len, 1024) << input;
      ASSERT_GT(a->name_len, 0) << input;
      ASSERT_LT(a->mail_name_len, 1024) << input;
      ASSERT_EQ(std::strlen(a->mail_name), static_cast<size_t>(a->mail_name_len)) << input;
    }
    qor::yyeclr_attachments(bag.attachments);
    ASSERT_EQ(host->live_blocks(), baseline) << input;
  }
}

}  // namespace
