#pragma once
// Text that arrives from outside (another program's output, a client's bytes)
// may end inside a character or hold bytes that are not UTF-8 at all; a
// message that quotes it must still be writable into JSON.

#include <string>
#include <string_view>

namespace ravo::platform {

// The bytes unchanged where they are well-formed UTF-8; each maximal run that
// is not (a stray or missing continuation byte, an overlong form, a surrogate,
// a value past U+10FFFF) becomes one U+REPLACEMENT CHARACTER (EF BF BD).
std::string toValidUtf8(std::string_view bytes);

}  // namespace ravo::platform
