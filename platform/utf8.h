#pragma once
// Text that arrives from outside (another program's output, a client's bytes)
// may end inside a character or hold bytes that are not UTF-8 at all; a
// message that quotes it must still be writable into JSON.

#include <string>
#include <string_view>

namespace ravo::platform {

// The bytes unchanged where they are well-formed UTF-8. Every ill-formed
// stretch becomes U+FFFD (EF BF BD) once per maximal subpart: a lead byte
// with the continuation bytes that still fit it, cut short, is one
// replacement; a byte that can start nothing (a stray continuation byte, C0,
// C1, F5 to FF, or a lead whose next byte would make an overlong form, a
// surrogate or a value past U+10FFFF) is one replacement of its own. So
// "\xE2\x82" gives one U+FFFD and "\xC0\xAF" two.
std::string toValidUtf8(std::string_view bytes);

}  // namespace ravo::platform
