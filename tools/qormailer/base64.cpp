// Base64 encoding and decoding.
#include "base64.h"

#include <array>

namespace qormailer {

namespace {

// Converts bytes to Base64 text, wrapped into lines on request, and back. Both directions rest on
// ALPHABET, as the decoder's table is its inverse, built on first use. The decoder skips blanks
// and line breaks, so it reads wrapped output too, and answers malformed text with nullopt.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int, 256> decoding_table() {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet, because 0 is the value of 'A'.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}

}  // namespace

std::string base64_encode(std::string_view data, size_t line_length) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 + (line_length ? data.size() / line_length + 2 : 0));
  size_t column = 0;
  auto put = [&](char c) {
    out += c;
    if (line_length != 0 && ++column == line_length) {
      out += '\n';
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    put(ALPHABET[v >> 18 & 63]);
    put(ALPHABET[v >> 12 & 63]);
    put(ALPHABET[v >> 6 & 63]);
    put(ALPHABET[v & 63]);
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    put(ALPHABET[v >> 18 & 63]);
    put(ALPHABET[v >> 12 & 63]);
    put(i + 1 < data.size() ? ALPHABET[v >> 6 & 63] : '=');
    put('=');
  }
  // A full last line already has its newline, so only a partial one gets it here.
  if (line_length != 0 && column != 0) out += '\n';
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const std::array<int, 256> table = decoding_table();
  std::string out;
  unsigned group = 0;
  int count = 0, pads = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    int value = table[static_cast<unsigned char>(c)];
    // Once a "=" was seen, no further data may follow.
    if (value < 0 || pads != 0) return std::nullopt;
    group = group << 6 | static_cast<unsigned>(value);
    if (++count == 4) {
      out += static_cast<char>(group >> 16 & 0xFF);
      out += static_cast<char>(group >> 8 & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // A single leftover character holds 6 bits, too few for a byte. Two need exactly two pads, three
  // need one, and complete groups take none.
  if (count == 1 || (count != 0 && count + pads != 4) || (count == 0 && pads != 0)) {
    return std::nullopt;
  }
  // Two characters carry 12 bits, of which the low 4 are dropped; three carry 18 and lose 2.
  if (count == 2) out += static_cast<char>(group >> 4 & 0xFF);
  if (count == 3) {
    out += static_cast<char>(group >> 10 & 0xFF);
    out += static_cast<char>(group >> 2 & 0xFF);
  }
  return out;
}

}  // namespace qormailer
