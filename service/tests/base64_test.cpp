/*
 * Tests decodeBase64 against the standard vectors and a round trip of all 256 byte values through
 * the test client's encoder at each padding length. It also tests that unused low bits in the
 * final group are ignored, and that every non-strict input is refused with one fixed message.
 */
#include "service/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "service/tests/job_client.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// Returns the message of the std::invalid_argument that decoding `text` throws, so each case can
// compare the exact text.
std::string refusal(const std::string& text) {
  return test_support::thrownMessage<std::invalid_argument>([&] { decodeBase64(text); });
}

TEST(Base64, DecodesTheStandardTestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"Zg==", "f"},         {"Zm8=", "fo"},         {"Zm9v", "foo"},          {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : vectors) EXPECT_EQ(decodeBase64(text), bytes) << text;
}

TEST(Base64, EveryByteValueSurvivesAtEveryPaddingLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t extra = 0; extra < 3; ++extra) {
    // Lengths 256, 257 and 258 leave remainders 1, 2 and 0 modulo 3, so the encodings end in "==",
    // "=" and no padding.
    const std::string bytes = all + std::string(extra, '\x7f');
    EXPECT_EQ(decodeBase64(test_support::encodeBase64(bytes)), bytes) << extra;
  }
}

TEST(Base64, IgnoresUnusedLowBitsOfTheLastGroup) {
  // 'g' and 'h' differ only in bits that fall below the decoded byte. The decoder drops them
  // rather than refusing.
  EXPECT_EQ(decodeBase64("Zh=="), "f");
  EXPECT_EQ(decodeBase64("Zm9="), "fo");
}

TEST(Base64, RefusesAnythingOutsideTheStrictForm) {
  const std::string cases[] = {
      "",           // empty
      "Zg=",        // length not a multiple of 4
      "Zm9vY",      // 4n + 1
      "Zm9vYmF\n",  // line break
      "Zm9v\r\nYg==",
      "Zm9 ",      // white space
      "Zm=v",      // '=' inside a group
      "Zg==Zm9v",  // '=' before the end
      "Z===",      // three padding characters
      "====",
      "Zm9v-_==",  // the URL alphabet
      "Zg=a",
  };
  for (const std::string& text : cases) {
    // Every malformed form, whatever its fault, gets the same message naming the field.
    EXPECT_EQ(refusal(text), "source_image.data_base64 is not valid base64") << text;
  }
}

}  // namespace
}  // namespace ravo
