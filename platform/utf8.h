#pragma once
// Text that arrives from outside (another program's output, a client's bytes)
// may end inside a character or hold bytes that are not UTF-8 at all; a
// message that quotes it must still be writable into JSON.

#include <cstddef>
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

// The most a message quotes of a library's or a parser's text.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// The text as toValidUtf8 makes it, cut after the last whole character that
// ends within kMaxQuotedBytes bytes and then followed by "..."; a text that
// fits is returned whole. A library may repeat what it was handed (the JSON
// parser quotes everything it read since the last string or number), so a
// quote of it is bounded here, in one place. Reads only the bytes it keeps
// and the character after them, whatever the text's length.
std::string quoteLibraryText(std::string_view text);

}  // namespace ravo::platform
