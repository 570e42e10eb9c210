/*
 * Decodes base64 in one pass over the text. The compile-time table turns a character into its
 * 6-bit value, `quad_pos` holds the place within the group of four, and `left` carries the bits
 * that do not yet fill a byte. Decoding ends at completing padding or at the end of the text,
 * where `quad_pos` must be back at 0.
 */
#include "quorvane/util/base64.h"

#include <array>
#include <stdexcept>

namespace quorvane::util {

namespace {

constexpr unsigned char kNotInAlphabet = 0xff;

constexpr std::array<unsigned char, 128> make_table() {
  std::array<unsigned char, 128> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::string decode_base64_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned int left = 0;
  std::size_t data_chars = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Must come before the lookup, since kTable has only 128 entries.
    if (byte >= 0x80) throw std::invalid_argument("base64 text may hold only ASCII characters");
    if (c == '=') {
      // Padding counts only after two or three characters of a group; it ends the text once
      // it completes the group.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    unsigned char value = kTable[byte];
    if (value == kNotInAlphabet) continue;
    // Padding has to be uninterrupted by data: a "=" seen before this character no longer counts.
    pads = 0;
    ++data_chars;
    // Each character after the first of a group completes one byte.
    switch (quad_pos) {
      case 0:
        left = value;
        break;
      case 1:
        // "TWE=" has the values 19, 22 and 4: 19 << 2 | 22 >> 4 gives 77 ("M") and leaves 6, then
        // 6 << 4 | 4 >> 2 gives 97 ("a"), and the "=" at position 3 ends the text.
        out.push_back(static_cast<char>((left << 2) | (value >> 4)));
        left = value & 0x0f;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (value >> 2)));
        left = value & 0x03;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | value));
        left = 0;
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // A lone character carries 6 bits, too few for a byte, so padding could not complete this group
  // either.
  if (quad_pos == 1) {
    throw std::invalid_argument("Invalid base64 text: " + std::to_string(data_chars) +
                                " data characters cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw std::invalid_argument("Incorrect base64 padding");
  return out;
}

}  // namespace quorvane::util
