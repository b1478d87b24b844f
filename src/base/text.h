#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text. Users type consent words and
// commands in Cyrillic as well as Latin letters, so byte-wise ASCII helpers are not enough.
#include <string>
#include <string_view>

namespace corvantis::base {

// Removes leading and trailing Unicode white space (ASCII blanks, NBSP, the U+2000 block, ...).
std::string_view TrimSpace(std::string_view s);

// Lower-cases Latin (incl. Latin-1 and Latin Extended-A), Greek and Cyrillic letters; every
// other character, and any byte that is not valid UTF-8, is copied unchanged.
std::string ToLower(std::string_view s);

}  // namespace corvantis::base
