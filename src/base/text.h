#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text. Users type consent words and
// commands in Cyrillic as well as Latin letters, so byte-wise ASCII helpers are not enough.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::base {

// Removes leading and trailing Unicode white space (ASCII blanks, NBSP, the U+2000 block, ...).
std::string_view TrimSpace(std::string_view s);

// The simple Unicode lower-case mapping of every cased script (Latin, Greek, Cyrillic,
// Armenian, ...); characters without one, and any byte that is not valid UTF-8, are copied
// unchanged. ToLowerInto reuses out's buffer.
std::string ToLower(std::string_view s);
void ToLowerInto(std::string_view s, std::string& out);
// The simple lower-case mapping of one code point (itself when it has none).
char32_t LowerRune(char32_t c);
// The inverse of LowerRune: the capital that lowers to c (the lowest one where several do, so K
// rather than the Kelvin sign); itself when there is none. ß stays ß.
char32_t UpperRune(char32_t c);

// Whether a and b are equal once each character is lower-cased as ToLower does (so "ПОДТВЕРЖДАЮ"
// matches "подтверждаю" and "Content-Type" matches "content-type").
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into cp; returns its length, or 0 when no
// valid sequence starts there (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 form of cp.
void AppendRune(char32_t cp, std::string& out);

// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, so the text
// can go into JSON or a chat message (a Latin-1 file in a diff, say).
std::string ToValidUTF8(std::string_view s);
// Whether ToValidUTF8 would leave s unchanged.
bool IsValidUTF8(std::string_view s);

// Two lower-case hexadecimal digits per byte.
std::string Hex(std::string_view bytes);

// Which end of the text CutUTF8 keeps.
enum class Keep { Head, Tail };

// At most limit bytes of s, its start (Head) or its end (Tail), never splitting a valid UTF-8
// sequence; a byte that is not valid UTF-8 counts as a character of its own. s itself when it
// is not longer than limit.
std::string_view CutUTF8(std::string_view s, std::size_t limit, Keep keep = Keep::Head);

}  // namespace corvantis::base
