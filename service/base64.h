#pragma once
// Strict standard base64 as clients send PNG sources: the 64-letter alphabet
// with '+' and '/', '=' only as final padding, no white space, no line breaks.

#include <string>
#include <string_view>

namespace ravo {

// Throws std::invalid_argument "source_image.data_base64 is not valid base64"
// for an empty text, a length that is not a multiple of 4, a byte outside the
// alphabet or a '=' before the final padding. Unused low bits of the last
// group are not examined.
std::string decodeBase64(std::string_view text);

}  // namespace ravo
