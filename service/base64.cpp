/*
 * Decodes strict standard base64 into raw bytes and refuses any malformed text with a single
 * std::invalid_argument message. A 256-entry table, built at compile time from the alphabet, maps
 * each byte to its 6-bit value or -1. decodeBase64 packs each group of four letters into 24 bits
 * and emits up to three bytes, or fewer in the padded last group.
 */
#include "service/base64.h"

#include <array>
#include <stdexcept>

namespace ravo {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet bytes, -1 for everything else.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  // table{} would start every entry at 0, which is the value of 'A'; filling it with -1 first
  // makes every byte outside the alphabet, '=' included, a refusal.
  for (int& value : table) value = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

[[noreturn]] void refuse() {
  throw std::invalid_argument("source_image.data_base64 is not valid base64");
}

}  // namespace

std::string decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) refuse();
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  const std::size_t data_length = text.size() - padding;

  std::string bytes;
  // For "TWE=": size 4, padding 1, data_length 3. The reserve is 4/4*3-1 = 2 bytes, and the single
  // group pushes its first byte, then its second since 2 < 3, but not its third since 3 < 3 fails.
  bytes.reserve(text.size() / 4 * 3 - padding);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t position = group + k;
      int value = 0;
      // Padding positions add zero bits. A '=' that lies inside the data range looks up -1 and is
      // refused.
      if (position < data_length) {
        value = kDecodeTable[static_cast<unsigned char>(text[position])];
        if (value < 0) refuse();
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (group + 2 < data_length) bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (group + 3 < data_length) bytes.push_back(static_cast<char>(bits & 0xFF));
  }
  return bytes;
}

}  // namespace ravo
