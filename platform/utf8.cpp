#include "platform/utf8.h"

namespace ravo::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of continuation bytes a lead byte announces, and the range its
// first continuation byte must lie in (narrower after E0, ED, F0 and F4,
// which rules out overlong forms, surrogates and values past U+10FFFF).
struct Lead {
  int continuation_bytes;
  unsigned char first_low;
  unsigned char first_high;
};

bool leadOf(unsigned char byte, Lead& lead) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    lead = {1, 0x80, 0xBF};
  } else if (byte == 0xE0) {
    lead = {2, 0xA0, 0xBF};
  } else if (byte == 0xED) {
    lead = {2, 0x80, 0x9F};
  } else if (byte >= 0xE1 && byte <= 0xEF) {
    lead = {2, 0x80, 0xBF};
  } else if (byte == 0xF0) {
    lead = {3, 0x90, 0xBF};
  } else if (byte >= 0xF1 && byte <= 0xF3) {
    lead = {3, 0x80, 0xBF};
  } else if (byte == 0xF4) {
    lead = {3, 0x80, 0x8F};
  } else {
    return false;
  }
  return true;
}

// The well-formed unit that starts at `at`: a whole character, or the
// ill-formed stretch that one U+FFFD replaces. Sets `end` past it.
std::string_view unitAt(std::string_view bytes, std::size_t at, std::size_t& end) {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  end = at + 1;
  if (byte < 0x80) return bytes.substr(at, 1);
  Lead lead{};
  if (!leadOf(byte, lead)) return kReplacement;
  // Take continuation bytes while they fit; a sequence cut short is
  // replaced as one unit, and the byte that broke it starts afresh.
  int taken = 0;
  while (taken < lead.continuation_bytes && end < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[end]);
    const unsigned char low = taken == 0 ? lead.first_low : 0x80;
    const unsigned char high = taken == 0 ? lead.first_high : 0xBF;
    if (next < low || next > high) break;
    ++end;
    ++taken;
  }
  return taken == lead.continuation_bytes ? bytes.substr(at, end - at) : kReplacement;
}

// Appends the well-formed units of `bytes` while the text stays within
// `limit` bytes; returns how many bytes of `bytes` went in.
std::size_t appendValidUtf8(std::string_view bytes, std::size_t limit, std::string& text) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = 0;
    const std::string_view unit = unitAt(bytes, at, end);
    if (text.size() + unit.size() > limit) break;
    text.append(unit);
    at = end;
  }
  return at;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  appendValidUtf8(bytes, std::string::npos, text);
  return text;
}

std::string quoteLibraryText(std::string_view text) {
  std::string quote;
  if (appendValidUtf8(text, kMaxQuotedBytes, quote) < text.size()) quote += "...";
  return quote;
}

}  // namespace ravo::platform
