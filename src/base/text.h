#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text. Users type consent words and
// commands in Cyrillic as well as Latin letters, so byte-wise ASCII helpers are not enough.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::base {

// Removes leading and trailing Unicode white space (ASCII blanks, NBSP, the U+2000 block, ...).
std::string_view TrimSpace(std::string_view s);

// Lower-cases Latin (incl. Latin-1 and Latin Extended-A), Greek and Cyrillic letters; every
// other character, and any byte that is not valid UTF-8, is copied unchanged.
std::string ToLower(std::string_view s);

// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, so the text
// can go into JSON or a chat message (a Latin-1 file in a diff, say).
std::string ToValidUTF8(std::string_view s);

// Which end of the text CutUTF8 keeps.
enum class Keep { Head, Tail };

// At most limit bytes of s, its start (Head) or its end (Tail), never splitting a valid UTF-8
// sequence; a byte that is not valid UTF-8 counts as a character of its own. s itself when it
// is not longer than limit.
std::string_view CutUTF8(std::string_view s, std::size_t limit, Keep keep = Keep::Head);

}  // namespace corvantis::base
